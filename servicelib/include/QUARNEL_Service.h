/*
 * QUARNEL_Service: the client library of quarneld, the vehicle computer's power and
 * health service, version 1.0.
 *
 * A program registers itself to be watched (the service keeps the board's watchdog
 * fed while every watched program checks in within its interval), holds the
 * ignition's shutdown while it finishes its work, reads the service's status and
 * events, and, when privileged, asks for a shutdown or a reload. The service is
 * reached over its local interface: the Unix socket /run/quarnel/quarneld.sock on
 * Linux, the named pipe \\.\pipe\quarneld on Windows, or the endpoint the
 * environment variable QUARNELD_ENDPOINT names (as for quarnelctl).
 *
 * Checking in. The library never checks in by itself, and starts no thread: a
 * thread that kept checking in while the program's main loop hangs would tell the
 * service that all is well, and the watchdog would never restart the computer for
 * the hang it is there to catch. Check in from the main loop, once per pass, so that
 * a loop that stops also stops the check-ins:
 *
 *     Service_Handle *service = NULL;
 *     if (Service_Open(NULL, &service) != SERVICE_OK) return 1;
 *     Service_Register(service, "logger", 10000);     // check in at least every 10 s
 *     while (running) {
 *       do_one_pass();                                // well under 10 s
 *       if (Service_CheckIn(service, "logger") != SERVICE_OK)
 *         log_line(Service_LastError());              // the service keeps going
 *     }
 *     Service_Unregister(service, "logger");
 *     Service_Close(service);
 *
 * Connection. Service_Open connects nothing: each call connects when its handle has
 * no connection. A call that finds its connection closed (the service restarted)
 * connects again and asks once more. On every new connection the handle first
 * registers again the clients it registered (with their intervals) and holds again
 * what it holds (until the end each hold had), so a restart of the service costs the
 * program nothing. One the service refuses then (its rate of requests, its limits)
 * is asked again on the next new connection; the calls on it say the refusal.
 *
 * Waits. Every call returns within a bounded time: it waits at most
 * SERVICE_ANSWER_WAIT_MS for the connection and for each answer of the service
 * (SERVICE_RELOAD_WAIT_MS for Service_Reload's, which may wait for the board), and a
 * call that connects again also waits for the registrations and holds it renews, and
 * for its answer on the new connection. A call that times out closes the connection;
 * the next call connects again. A request the service took but did not answer before
 * it closed the connection may thus reach it twice: each call asks for a state
 * (registered, held, checked in, shut down), so twice is as once, but for a release
 * or unregister done the first time, which the second refuses (SERVICE_REFUSED).
 *
 * Threads. A handle may be used from any thread; its calls run one at a time (each
 * waits for the one before it). Service_LastError is kept per thread. Service_Close
 * must not run while another thread calls with the same handle.
 *
 * Privilege. Service_Register, Service_CheckIn, Service_Unregister, Service_Hold,
 * Service_Release, Service_Shutdown and Service_Reload need root (Administrators on
 * Windows) or membership of the service's configured group; the service refuses them
 * otherwise (SERVICE_REFUSED, its words in Service_LastError). Names of clients and
 * holders, reasons, and how many clients and holds one user may have are the
 * service's rules: see its guide.
 *
 * The interface is plain C in the platform's default calling convention; every
 * pointer argument is owned by the caller. Text is UTF-8.
 */
#ifndef QUARNEL_SERVICE_H
#define QUARNEL_SERVICE_H

#include <stddef.h>

#if defined(_WIN32)
#  if defined(QUARNEL_SERVICE_BUILD)
#    define QUARNEL_SERVICE_API
#  else
#    define QUARNEL_SERVICE_API __declspec(dllimport)
#  endif
#else
#  define QUARNEL_SERVICE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* How long a call waits for the connection and for each answer, in ms; and for the
 * answer to Service_Reload. */
#define SERVICE_ANSWER_WAIT_MS 5000
#define SERVICE_RELOAD_WAIT_MS 40000

/* A connection to the service, opened by Service_Open and ended by Service_Close. */
typedef struct Service_Handle Service_Handle;

/* What every call returns. On any result but SERVICE_OK, Service_LastError says why,
 * and outputs are left as they were (except the size of a buffer too small). */
typedef enum Service_Result {
  SERVICE_OK = 0,
  /* Nothing serves the endpoint: the service is not running (or cannot be reached). */
  SERVICE_NOT_RUNNING = -1,
  /* The service did not answer in time; the connection was closed. */
  SERVICE_TIMEOUT = -2,
  /* The service answered with a refusal, in its own words in Service_LastError: a
   * privileged call of an unprivileged user, a bad name, a client not registered... */
  SERVICE_REFUSED = -3,
  /* This user may not open the service's socket or pipe. */
  SERVICE_NOT_PERMITTED = -4,
  /* The service takes no new connection now (all are in use); try again later. */
  SERVICE_BUSY = -5,
  /* Windows: the pipe is served by a program the library does not trust to be the
   * service; nothing was sent to it. */
  SERVICE_UNTRUSTED = -6,
  /* An argument the library refuses before asking: a null pointer or handle, an
   * endpoint that is none on this system. */
  SERVICE_BAD_ARG = -7,
  /* The service's answer was not understood (another version of the service?). */
  SERVICE_PROTOCOL = -8,
  /* The caller's buffer cannot hold the text; its size now says how many bytes would. */
  SERVICE_BUFFER_TOO_SMALL = -9,
  /* Anything else (out of memory, a system call that failed), said in Service_LastError. */
  SERVICE_FAILED = -10
} Service_Result;

/* The status fields a program acts on; Service_StatusJson gives the whole status. */
typedef struct Service_Status {
  /* "running", "grace", "countdown", "holding" or "shutting-down". */
  char state[16];
  /* The ignition: 1 on, 0 off, -1 not read yet. */
  int ignition;
  /* 1 while a shutdown counts down (countdown_* below), else 0. */
  int countdown;
  /* Why the shutdown counting down is due ("ignition off", "requested", ...), empty when none. */
  char countdown_reason[32];
  /* Time left before that shutdown, in ms, holds not counted; 0 when none. */
  long long countdown_remaining_ms;
  /* Wall time (ms since 1970) until which holds keep the ignition's countdown; 0 when
   * none holds it. */
  long long held_until_ms;
  /* Time left of the start-up grace, in ms; 0 after it. */
  long long grace_remaining_ms;
  /* Holds in force, of every program. */
  int holds;
  /* 1 when the service drives the board's watchdog, else 0. */
  int watchdog_enabled;
  /* Watched clients registered, of every program, and how many of them are overdue. */
  int watched_clients;
  int overdue_clients;
} Service_Status;

/* The text of the last failure of a call on this thread: the service's own words
 * for a refusal. Empty after a call that succeeded. Valid until the next call on this
 * thread; never null. */
QUARNEL_SERVICE_API const char *Service_LastError(void);

/* Stores the library version, major 1 and minor 0. A null pointer is skipped. */
QUARNEL_SERVICE_API void Service_GetVersion(int *major, int *minor);

/* Makes a handle for the service at `endpoint` (a socket path on Linux, a pipe name
 * \\.\pipe\NAME on Windows); null: QUARNELD_ENDPOINT when set, else the service's
 * default. Connects nothing yet. Returns SERVICE_OK, SERVICE_BAD_ARG (out null, or
 * an endpoint that is none) or SERVICE_FAILED. */
QUARNEL_SERVICE_API Service_Result Service_Open(const char *endpoint, Service_Handle **out);

/* Closes the connection and frees the handle. The service keeps the handle's clients
 * and holds (a client that stops checking in is overdue; a hold ends at its time):
 * unregister and release first for a clean end. A null handle is skipped. */
QUARNEL_SERVICE_API void Service_Close(Service_Handle *service);

/* Registers watched client `client`, to check in at least every `interval_ms`;
 * again with another interval changes it. */
QUARNEL_SERVICE_API Service_Result Service_Register(Service_Handle *service, const char *client,
                                                    unsigned interval_ms);

/* Tells the service that `client` is alive. Call it from the program's main loop. */
QUARNEL_SERVICE_API Service_Result Service_CheckIn(Service_Handle *service, const char *client);

/* Ends the watch of `client`; the handle no longer registers it again. */
QUARNEL_SERVICE_API Service_Result Service_Unregister(Service_Handle *service, const char *client);

/* Holds the ignition's shutdown for `duration_ms` as `by`, for `reason` (null or
 * empty: none); again extends or shortens the hold. *until_ms (may be null) gets the
 * wall time (ms since 1970) at which the hold ends. */
QUARNEL_SERVICE_API Service_Result Service_Hold(Service_Handle *service, const char *by, unsigned duration_ms,
                                                const char *reason, long long *until_ms);

/* Ends the hold of `by`; the handle no longer holds it again. */
QUARNEL_SERVICE_API Service_Result Service_Release(Service_Handle *service, const char *by);

/* Reads the status into *status. */
QUARNEL_SERVICE_API Service_Result Service_GetStatus(Service_Handle *service, Service_Status *status);

/* The whole status as JSON text (the "status" object of the service's answer) into
 * `buffer`. *size: the buffer's size in bytes; on return the bytes the text takes
 * with its terminating NUL, also when SERVICE_BUFFER_TOO_SMALL (buffer may then be
 * null with *size 0, to learn the size). */
QUARNEL_SERVICE_API Service_Result Service_StatusJson(Service_Handle *service, char *buffer, size_t *size);

/* The events after sequence number `after` (0: from the first kept), at most `limit`
 * (0: the service's default page), as JSON text {"events":[{"seq","time_ms","kind",
 * "detail"}...],"dropped":N} into `buffer`, with the size rule of Service_StatusJson.
 * Ask again after the last seq for the next page. */
QUARNEL_SERVICE_API Service_Result Service_Events(Service_Handle *service, long long after, unsigned limit,
                                                  char *buffer, size_t *size);

/* Asks for the computer's shutdown for `reason` (null or empty: none). */
QUARNEL_SERVICE_API Service_Result Service_Shutdown(Service_Handle *service, const char *reason);

/* Has the service read its configuration again. */
QUARNEL_SERVICE_API Service_Result Service_Reload(Service_Handle *service);

#ifdef __cplusplus
}
#endif

#endif

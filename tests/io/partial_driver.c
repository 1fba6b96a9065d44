/* A port-I/O driver library that lacks one of the entries, for the binding's tests.
 * Every port reads 0x04; writes go nowhere.
 *
 * Built with PER_THREAD_ACCESS it has all entries and grants port access per thread,
 * as Linux does: only the first thread that asks IsInpOutDriverOpen is let in; any
 * other thread is told "not open" and reads 0xFF, as from a port nobody decodes. */
#if defined(_WIN32)
#define EXPORT __declspec(dllexport)
#else
#define EXPORT __attribute__((visibility("default")))
#endif
#if defined(_WIN32) && !defined(_WIN64)
#define CALL __stdcall
#else
#define CALL
#endif

EXPORT void CALL Out32(short port, short value);
EXPORT short CALL Inp32(short port);

#if defined(PER_THREAD_ACCESS)
#include <pthread.h>

static pthread_t first_thread;
static int first_thread_known = 0;
static pthread_mutex_t first_thread_lock = PTHREAD_MUTEX_INITIALIZER;

static int thread_allowed(void) {
  pthread_mutex_lock(&first_thread_lock);
  if (!first_thread_known) {
    first_thread = pthread_self();
    first_thread_known = 1;
  }
  const int allowed = pthread_equal(first_thread, pthread_self());
  pthread_mutex_unlock(&first_thread_lock);
  return allowed;
}
#else
static int thread_allowed(void) { return 1; }
#endif

void CALL Out32(short port, short value) {
  (void)port;
  (void)value;
}

short CALL Inp32(short port) {
  (void)port;
  return thread_allowed() ? 0x04 : 0xFF;
}

#if !defined(WITHOUT_OPEN_ENTRY)
EXPORT int CALL IsInpOutDriverOpen(void);
int CALL IsInpOutDriverOpen(void) { return thread_allowed(); }
#endif

#if !defined(WITHOUT_XP64_ENTRY)
EXPORT int CALL IsXP64Bit(void);
int CALL IsXP64Bit(void) { return 1; }
#endif

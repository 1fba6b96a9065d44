/* A port-I/O driver library that lacks one of the entries, for the binding's tests.
 * Every port reads 0x04; writes go nowhere. */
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

void CALL Out32(short port, short value) {
  (void)port;
  (void)value;
}

short CALL Inp32(short port) {
  (void)port;
  return 0x04;
}

#if !defined(WITHOUT_OPEN_ENTRY)
EXPORT int CALL IsInpOutDriverOpen(void);
int CALL IsInpOutDriverOpen(void) { return 1; }
#endif

#if !defined(WITHOUT_XP64_ENTRY)
EXPORT int CALL IsXP64Bit(void);
int CALL IsXP64Bit(void) { return 1; }
#endif

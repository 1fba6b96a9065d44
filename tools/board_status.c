/* Shows the board status read through the board I/O library. */
#include <stdio.h>

#include "QUARNEL_IO.h"

/* Any result other than 1 or 0 counts as a failed read, so a failure is never shown as either
   state. */
static const char *text(int result, const char *one, const char *zero) {
  return result == 1 ? one : result == 0 ? zero : "Function Error";
}

int main(void) {
  int major = 0;
  int minor = 0;
  /* The version is asked for before the driver is bound, so it is printed even when binding then
     fails. */
  Get_DLL_Version(&major, &minor);
  printf("QUARNEL_IO %d.%d\n", major, minor);
  if (!Library_Initial()) {
    fprintf(stderr,
            "board_status: the port-I/O driver cannot be bound: install it beside the "
            "library and run with the rights it needs\n");
    return 2;
  }
  printf("Ignition:    %s\n", text(LED_Control_GetIgnition(), "ON", "OFF"));
  printf("Car battery: %s\n", text(Car_Battery_GetStatus(), "Low voltage", "OK"));
  Library_Release();
  return 0;
}

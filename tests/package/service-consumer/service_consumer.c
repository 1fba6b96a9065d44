/* A program built against the installed kit's service client library: it links
 * QUARNEL_Service, loads it and prints the library's version. It asks the service
 * nothing, so it runs where no service is. */
#include <stdio.h>

#include <QUARNEL_Service.h>

int main(void) {
  int major = -1;
  int minor = -1;
  Service_GetVersion(&major, &minor);
  printf("QUARNEL_Service %d.%d\n", major, minor);
  return major < 0 || minor < 0;
}

/* The library's header as a C program reads it, compiled as C with the C warnings. */
#include "QUARNEL_Service.h"

int holds_seen_from_c(Service_Handle *service);

/* The holds the status counts, or the result code when the status cannot be read. */
int holds_seen_from_c(Service_Handle *service) {
  Service_Status status;
  const Service_Result result = Service_GetStatus(service, &status);
  return result == SERVICE_OK ? status.holds : (int)result;
}

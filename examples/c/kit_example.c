/*
 * kit_example: reads the board status, sets a GPIO line and reads the accelerometer
 * and the temperature, through the kit's public headers only.
 *
 *   kit_example [line]     line: the GPIO line to drive high, 1..8 (default 5)
 *
 * The three libraries export the same three frame functions (Library_Initial,
 * Library_Release, Get_DLL_Version). A program that links several of them calls the
 * first one's on its link line: here QUARNEL_IO's. The accelerometer and temperature
 * libraries need no call of their own: each binds the port-I/O driver on its first
 * call. To call every library's own frame functions, load the libraries at run time
 * (dlopen, LoadLibrary), as the Python and C# examples do.
 */
#include <stdio.h>
#include <stdlib.h>

#include "QUARNEL_Gsensor.h"
#include "QUARNEL_IO.h"
#include "QUARNEL_TempMon.h"

/* The GPIO functions of one line. */
struct gpio_line {
  void (*set_direction)(int output);
  int (*read_direction)(void);
  void (*set_output)(int high);
  int (*read_input)(void);
};

static const struct gpio_line gpio_lines[8] = {
  {GPIO_SetGPIO_Status_1, GPIO_ReadGPIO_Status_1, GPIO_SetGPO_1, GPIO_ReadGPI_1},
  {GPIO_SetGPIO_Status_2, GPIO_ReadGPIO_Status_2, GPIO_SetGPO_2, GPIO_ReadGPI_2},
  {GPIO_SetGPIO_Status_3, GPIO_ReadGPIO_Status_3, GPIO_SetGPO_3, GPIO_ReadGPI_3},
  {GPIO_SetGPIO_Status_4, GPIO_ReadGPIO_Status_4, GPIO_SetGPO_4, GPIO_ReadGPI_4},
  {GPIO_SetGPIO_Status_5, GPIO_ReadGPIO_Status_5, GPIO_SetGPO_5, GPIO_ReadGPI_5},
  {GPIO_SetGPIO_Status_6, GPIO_ReadGPIO_Status_6, GPIO_SetGPO_6, GPIO_ReadGPI_6},
  {GPIO_SetGPIO_Status_7, GPIO_ReadGPIO_Status_7, GPIO_SetGPO_7, GPIO_ReadGPI_7},
  {GPIO_SetGPIO_Status_8, GPIO_ReadGPIO_Status_8, GPIO_SetGPO_8, GPIO_ReadGPI_8},
};

static const char *bit_text(int bit, const char *one, const char *zero) {
  return bit == 1 ? one : bit == 0 ? zero : "unknown (driver lost)";
}

/* What a result of the accelerometer library means. */
static const char *gsensor_text(int result) {
  switch (result) {
    case 1: return "done";
    case 0: return "the port-I/O driver cannot be bound";
    case -1: return "refused";
    case -2: return "the SMBus was busy";
    case -3: return "the transfer timed out";
    case -4: return "the transfer failed (no answer from the device, or a bus error)";
    default: return "unknown result";
  }
}

int main(int argc, char **argv) {
  int line = 5;
  if (argc > 2 || (argc == 2 && (sscanf(argv[1], "%d", &line) != 1 || line < 1 || line > 8))) {
    fprintf(stderr, "usage: kit_example [line]   (line: the GPIO line to drive high, 1..8)\n");
    return 1;
  }

  int major = 0;
  int minor = 0;
  Get_DLL_Version(&major, &minor);
  printf("QUARNEL_IO %d.%d\n", major, minor);
  if (Library_Initial() != 1) {
    fprintf(stderr,
            "kit_example: the port-I/O driver cannot be bound: install it (or the virtual "
            "board) where the kit looks for it and run with the rights it needs\n");
    return 2;
  }

  /* Board status. */
  printf("ignition:      %s\n", bit_text(LED_Control_GetIgnition(), "on", "off"));
  printf("car battery:   %s\n", bit_text(Car_Battery_GetStatus(), "low voltage", "ok"));
  const int millivolts = Voltage_Get_Value();
  if (millivolts >= 0) printf("input voltage: %.2f V\n", millivolts / 1000.0);
  printf("panic:         %s\n", bit_text(MCU_GPIO_ReadPANIC_Status(), "pressed", "none"));

  /* GPIO: make the line an output, drive it high, read the direction back. */
  const struct gpio_line *gpio = &gpio_lines[line - 1];
  gpio->set_direction(1);
  gpio->set_output(1);
  printf("gpio %d:        %s, driven high\n", line,
         bit_text(gpio->read_direction(), "output", "input"));

  /* Accelerometer: start measuring, then one sample of each axis. */
  int result = InitAccelerometer();
  short x = 0;
  short y = 0;
  short z = 0;
  if (result == 1) result = G_Sensor_X_Axis(&x);
  if (result == 1) result = G_Sensor_Y_Axis(&y);
  if (result == 1) result = G_Sensor_Z_Axis(&z);
  if (result == 1) {
    printf("acceleration:  x=%d y=%d z=%d\n", x, y, z);
  } else {
    printf("acceleration:  not read: %s (%d)\n", gsensor_text(result), result);
  }

  printf("temperature:   %d\n", TempMon_GetSysTemp());

  Library_Release();
  return result == 1 ? EXIT_SUCCESS : 3;
}

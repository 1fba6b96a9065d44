#!/usr/bin/env python3
"""Reads the board status, sets a GPIO line and reads the accelerometer and the
temperature through the quarnel module.

    python3 kit_example.py [--lib-dir FOLDER] [--line N]
"""

import argparse
import sys

import quarnel


def bit_text(bit, one, zero):
    return {1: one, 0: zero}.get(bit, "unknown (driver lost)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lib-dir", help="folder of the kit's libraries "
                        "(default: QUARNEL_LIB_DIR, else the installed kit's)")
    parser.add_argument("--line", type=int, default=5, choices=range(1, 9), metavar="N",
                        help="the GPIO line to drive high, 1..8 (default 5)")
    options = parser.parse_args()

    try:
        kit = quarnel.Kit(options.lib_dir)
        for library in (kit.io, kit.gsensor, kit.tempmon):
            print("%s %d.%d" % ((library.name,) + library.version()))
        kit.io.initial()
    except quarnel.KitError as error:
        print("kit_example: %s" % error, file=sys.stderr)
        return 2

    with kit:
        io = kit.io
        print("ignition:      %s" % bit_text(io.LED_Control_GetIgnition(), "on", "off"))
        print("car battery:   %s" % bit_text(io.Car_Battery_GetStatus(), "low voltage", "ok"))
        millivolts = io.Voltage_Get_Value()
        if millivolts >= 0:
            print("input voltage: %.2f V" % (millivolts / 1000.0))
        print("panic:         %s" % bit_text(io.MCU_GPIO_ReadPANIC_Status(), "pressed", "none"))

        line = options.line
        getattr(io, "GPIO_SetGPIO_Status_%d" % line)(1)
        getattr(io, "GPIO_SetGPO_%d" % line)(1)
        direction = getattr(io, "GPIO_ReadGPIO_Status_%d" % line)()
        print("gpio %d:        %s, driven high" % (line, bit_text(direction, "output", "input")))

        try:
            kit.gsensor.init()
            x, y, z = kit.gsensor.axes()
            print("acceleration:  x=%d y=%d z=%d" % (x, y, z))
        except quarnel.GsensorError as error:
            print("acceleration:  not read: %s" % error)
            return 3

        print("temperature:   %d" % kit.tempmon.TempMon_GetSysTemp())
    return 0


if __name__ == "__main__":
    sys.exit(main())

// Reads the board status, sets a GPIO line and reads the accelerometer and the
// temperature through the P/Invoke declarations in Quarnel.cs.
//
//   mcs -out:KitExample.exe KitExample.cs Quarnel.cs      (or csc, or a .csproj)
//   KitExample.exe [line]                                 line: 1..8, default 5
using System;
using Quarnel;

public static class KitExample
{
    static string BitText(int bit, string one, string zero)
    {
        return bit == 1 ? one : bit == 0 ? zero : "unknown (driver lost)";
    }

    static readonly string[] GsensorResults = {
        "the transfer failed (no answer from the device, or a bus error)",  // -4
        "the transfer timed out",                                           // -3
        "the SMBus was busy",                                               // -2
        "refused",                                                          // -1
        "the port-I/O driver cannot be bound",                              //  0
        "done",                                                             //  1
    };

    public static int Main(string[] args)
    {
        int line = 5;
        if (args.Length > 1 || (args.Length == 1 && (!int.TryParse(args[0], out line) || line < 1 || line > 8)))
        {
            Console.Error.WriteLine("usage: KitExample [line]   (line: the GPIO line to drive high, 1..8)");
            return 1;
        }

        int major, minor;
        IO.Get_DLL_Version(out major, out minor);
        Console.WriteLine("QUARNEL_IO {0}.{1}", major, minor);
        Gsensor.Get_DLL_Version(out major, out minor);
        Console.WriteLine("QUARNEL_Gsensor {0}.{1}", major, minor);
        TempMon.Get_DLL_Version(out major, out minor);
        Console.WriteLine("QUARNEL_TempMon {0}.{1}", major, minor);
        if (IO.Library_Initial() != 1)
        {
            Console.Error.WriteLine("KitExample: the port-I/O driver cannot be bound: install it (or the " +
                                    "virtual board) where the kit looks for it and run with the rights it needs");
            return 2;
        }

        try
        {
            Console.WriteLine("ignition:      " + BitText(IO.LED_Control_GetIgnition(), "on", "off"));
            Console.WriteLine("car battery:   " + BitText(IO.Car_Battery_GetStatus(), "low voltage", "ok"));
            int millivolts = IO.Voltage_Get_Value();
            if (millivolts >= 0)
                Console.WriteLine("input voltage: {0:F2} V", millivolts / 1000.0);
            Console.WriteLine("panic:         " + BitText(IO.MCU_GPIO_ReadPANIC_Status(), "pressed", "none"));

            SetDirection[line - 1](1);  // output
            SetOutput[line - 1](1);     // high
            Console.WriteLine("gpio {0}:        {1}, driven high", line,
                              BitText(ReadDirection[line - 1](), "output", "input"));

            short x = 0, y = 0, z = 0;
            int result = Gsensor.InitAccelerometer();
            if (result == 1) result = Gsensor.G_Sensor_X_Axis(out x);
            if (result == 1) result = Gsensor.G_Sensor_Y_Axis(out y);
            if (result == 1) result = Gsensor.G_Sensor_Z_Axis(out z);
            if (result != 1)
            {
                string meaning = result >= -4 && result <= 1 ? GsensorResults[result + 4] : "unknown result";
                Console.WriteLine("acceleration:  not read: {0} ({1})", meaning, result);
                return 3;
            }
            Console.WriteLine("acceleration:  x={0} y={1} z={2}", x, y, z);
            Console.WriteLine("temperature:   " + TempMon.TempMon_GetSysTemp());
            return 0;
        }
        finally
        {
            IO.Library_Release();
            Gsensor.Library_Release();
            TempMon.Library_Release();
        }
    }

    // The GPIO functions of lines 1..8.
    static readonly Action<int>[] SetDirection = {
        IO.GPIO_SetGPIO_Status_1, IO.GPIO_SetGPIO_Status_2, IO.GPIO_SetGPIO_Status_3, IO.GPIO_SetGPIO_Status_4,
        IO.GPIO_SetGPIO_Status_5, IO.GPIO_SetGPIO_Status_6, IO.GPIO_SetGPIO_Status_7, IO.GPIO_SetGPIO_Status_8,
    };
    static readonly Action<int>[] SetOutput = {
        IO.GPIO_SetGPO_1, IO.GPIO_SetGPO_2, IO.GPIO_SetGPO_3, IO.GPIO_SetGPO_4,
        IO.GPIO_SetGPO_5, IO.GPIO_SetGPO_6, IO.GPIO_SetGPO_7, IO.GPIO_SetGPO_8,
    };
    static readonly Func<int>[] ReadDirection = {
        IO.GPIO_ReadGPIO_Status_1, IO.GPIO_ReadGPIO_Status_2, IO.GPIO_ReadGPIO_Status_3, IO.GPIO_ReadGPIO_Status_4,
        IO.GPIO_ReadGPIO_Status_5, IO.GPIO_ReadGPIO_Status_6, IO.GPIO_ReadGPIO_Status_7, IO.GPIO_ReadGPIO_Status_8,
    };
}

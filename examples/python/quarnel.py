"""The QUARNEL hardware-control kit from Python, over ctypes.

    import quarnel
    kit = quarnel.Kit()                 # or quarnel.Kit("/opt/quarnel/lib")
    print(kit.io.LED_Control_GetIgnition())
    print(kit.gsensor.axes())           # (x, y, z), or GsensorError
    kit.release()

Every exported function of the three libraries is an attribute of its library
object (kit.io, kit.gsensor, kit.tempmon) under its C name, with its argument and
result types set, so ctypes converts and checks every call. The three libraries
export the same frame functions (Library_Initial, Library_Release,
Get_DLL_Version); here each is reached through its own library object.

The libraries are loaded by full path from one folder only: the folder given to
Kit(), else the one named by the environment variable QUARNEL_LIB_DIR, else the
kit's library folder next to this module in an installed kit. The current
directory is never searched. The libraries themselves look for the port-I/O
driver (or the virtual board) beside themselves first.

Results are the libraries' own: reads give 0 or 1 (or a value) and -1 when the
port-I/O driver cannot be bound; the accelerometer's results are 1 done, 0 no
driver, -1 refused, -2 bus busy, -3 timed out, -4 transfer failed.
"""

import ctypes
import os
import sys
from ctypes import POINTER, c_int, c_short, c_ubyte

# Where the libraries lie relative to this file in an installed kit; set at install.
_INSTALLED_LIBRARY_FOLDER = None

# Every exported function: name -> (result type, argument types). None is void.
_FRAME = {
    "Library_Initial": (c_int, []),
    "Library_Release": (None, []),
    "Get_DLL_Version": (None, [POINTER(c_int), POINTER(c_int)]),
}

IO_FUNCTIONS = dict(_FRAME)
IO_FUNCTIONS.update({
    "LED_Control_GetIgnition": (c_int, []),
    "Car_Battery_GetStatus": (c_int, []),
    "Module_Wireless_WAN_Switch": (None, [c_int]),
    "Module_Wireless_LAN_Switch": (None, [c_int]),
    "EXTERNAL_12V_Power": (None, [c_int]),
    "Bypass_Car_Battery_Power": (None, [c_int]),
    "SIM_CARD_Switch_Internal_or_External": (None, [c_int, c_int]),
    "SerialPort_Select": (None, [c_int]),
    "WDT_Switch": (None, [c_int]),
    "WDT_Time_Setting": (None, [c_int]),
    "WDT_Clear_Timer": (None, []),
    "Wake_On_Wireless_WAN_Switch": (None, [c_int]),
    "Wake_On_RTC_Switch_Setting": (None, [c_int, c_ubyte, c_ubyte]),
    "Power_On_Delay_Setting": (None, [c_int, c_int]),
    "Power_Off_Delay_Setting": (None, [c_int, c_int]),
    "Voltage_Get": (c_int, []),
    "Voltage_Select_Setting": (None, [c_int]),
    "Voltage_Get_Value": (c_int, []),
    "CANbus_Reset": (None, [c_int]),
    "CANbus_Power_Reset": (None, [c_int]),
    "CANbus_Read_Data_link_detect": (c_int, []),
    "Module_Wireless_LAN_DIS2_L_Switch": (None, [c_int]),
    "Module_Wireless_LAN_DIS3_L_Switch": (None, [c_int]),
    "Module_USB2Con_Power_Switch": (None, [c_int]),
    "Module_USB3Con_Power_Switch": (None, [c_int]),
    "Module_GPS_Power_Switch": (None, [c_int]),
    "MCU_GPIO_SetGPO_Status_1": (None, [c_int]),
    "MCU_GPIO_SetGPO_Status_2": (None, [c_int]),
    "MCU_GPIO_ReadGPI_Status_1": (c_int, []),
    "MCU_GPIO_ReadGPI_Status_2": (c_int, []),
    "MCU_GPIO_ReadPANIC_Status": (c_int, []),
    "MCU_GPIO_PANIC_Status_Clear": (None, []),
})
# The four functions of each GPIO line 1..8.
for _line in range(1, 9):
    IO_FUNCTIONS["GPIO_SetGPO_%d" % _line] = (None, [c_int])
    IO_FUNCTIONS["GPIO_ReadGPI_%d" % _line] = (c_int, [])
    IO_FUNCTIONS["GPIO_SetGPIO_Status_%d" % _line] = (None, [c_int])
    IO_FUNCTIONS["GPIO_ReadGPIO_Status_%d" % _line] = (c_int, [])

GSENSOR_FUNCTIONS = dict(_FRAME)
GSENSOR_FUNCTIONS.update({
    "InitAccelerometer": (c_int, []),
    "G_Sensor_Read": (c_int, [c_ubyte, POINTER(c_ubyte)]),
    "G_Sensor_Write": (c_int, [c_ubyte, c_ubyte]),
    "G_Sensor_X_Axis": (c_int, [POINTER(c_short)]),
    "G_Sensor_Y_Axis": (c_int, [POINTER(c_short)]),
    "G_Sensor_Z_Axis": (c_int, [POINTER(c_short)]),
})

TEMPMON_FUNCTIONS = dict(_FRAME)
TEMPMON_FUNCTIONS.update({
    "TempMon_GetSysTemp": (c_int, []),
})

# Library name -> its functions, and the major version its file name carries.
LIBRARIES = {
    "QUARNEL_IO": IO_FUNCTIONS,
    "QUARNEL_Gsensor": GSENSOR_FUNCTIONS,
    "QUARNEL_TempMon": TEMPMON_FUNCTIONS,
}
_MAJOR_VERSION = 1

GSENSOR_RESULTS = {
    1: "done",
    0: "the port-I/O driver cannot be bound; nothing was sent",
    -1: "refused: a register the function may not reach, or no output; nothing was sent",
    -2: "the SMBus was busy (host controller busy for 1000 ms, or another program held the bus)",
    -3: "the transfer had not finished 5000 ms after it started",
    -4: "the transfer failed: the device did not answer or the bus reported an error",
}


class KitError(Exception):
    """The kit's libraries cannot be loaded or the hardware cannot be reached."""


class GsensorError(KitError):
    """An accelerometer call did not end with 1; .result holds its result code."""

    def __init__(self, function, result):
        self.function = function
        self.result = result
        meaning = GSENSOR_RESULTS.get(result, "unknown result")
        super().__init__("%s returned %d: %s" % (function, result, meaning))


def library_file_name(name):
    """The file name of one kit library on this system."""
    if sys.platform == "win32":
        return name + ".dll"
    return "lib%s.so.%d" % (name, _MAJOR_VERSION)


def default_library_folder():
    """The folder Kit() loads from when given none (never the current directory)."""
    folder = os.environ.get("QUARNEL_LIB_DIR")
    if folder:
        return os.path.abspath(folder)
    if _INSTALLED_LIBRARY_FOLDER is not None:
        here = os.path.dirname(os.path.abspath(__file__))
        return os.path.normpath(os.path.join(here, _INSTALLED_LIBRARY_FOLDER))
    raise KitError("no library folder: pass Kit(folder) or set QUARNEL_LIB_DIR to the "
                   "folder of the kit's libraries")


def _load(path):
    if sys.platform == "win32":
        # The full path only, then the system folders: never the current directory.
        load_library_search_dll_load_dir = 0x00000100
        load_library_search_default_dirs = 0x00001000
        return ctypes.CDLL(path, winmode=load_library_search_dll_load_dir
                           | load_library_search_default_dirs)
    return ctypes.CDLL(path)  # a path with a slash: the loader searches nowhere


class Library:
    """One kit library, its exports as attributes with their C names."""

    def __init__(self, name, folder):
        self.name = name
        self.path = os.path.join(os.path.abspath(folder), library_file_name(name))
        if not os.path.isfile(self.path):
            raise KitError("%s not found: %s does not exist" % (name, self.path))
        try:
            self._dll = _load(self.path)
        except OSError as error:
            raise KitError("cannot load %s: %s (a library of the other bitness, or one "
                           "it needs is missing)" % (self.path, error)) from None
        for function, (result, arguments) in LIBRARIES[name].items():
            try:
                entry = getattr(self._dll, function)
            except AttributeError:
                raise KitError("%s lacks %s: not a library of this kit's version"
                               % (self.path, function)) from None
            entry.restype = result
            entry.argtypes = arguments
            setattr(self, function, entry)

    def version(self):
        """(major, minor) of this library."""
        major, minor = c_int(), c_int()
        self.Get_DLL_Version(ctypes.byref(major), ctypes.byref(minor))
        return major.value, minor.value

    def initial(self):
        """Binds the port-I/O driver; KitError when it cannot be bound."""
        if self.Library_Initial() != 1:
            raise KitError("%s cannot bind the port-I/O driver: install it (or the virtual "
                           "board) where the kit looks for it, with the rights it needs"
                           % self.name)


class Gsensor(Library):
    """The accelerometer library, with calls that raise GsensorError."""

    def __init__(self, folder):
        super().__init__("QUARNEL_Gsensor", folder)

    def _check(self, function, result):
        if result != 1:
            raise GsensorError(function, result)

    def init(self):
        self._check("InitAccelerometer", self.InitAccelerometer())

    def read(self, register):
        value = c_ubyte()
        self._check("G_Sensor_Read", self.G_Sensor_Read(register, ctypes.byref(value)))
        return value.value

    def write(self, register, value):
        self._check("G_Sensor_Write", self.G_Sensor_Write(register, value))

    def axes(self):
        """One sample of each axis, (x, y, z), in the device's units."""
        samples = []
        for function in (self.G_Sensor_X_Axis, self.G_Sensor_Y_Axis, self.G_Sensor_Z_Axis):
            value = c_short()
            self._check(function.__name__, function(ctypes.byref(value)))
            samples.append(value.value)
        return tuple(samples)


class Kit:
    """The three libraries of the kit, loaded from one folder."""

    def __init__(self, folder=None):
        folder = default_library_folder() if folder is None else os.path.abspath(folder)
        self.folder = folder
        self.io = Library("QUARNEL_IO", folder)
        self.gsensor = Gsensor(folder)
        self.tempmon = Library("QUARNEL_TempMon", folder)

    def release(self):
        """Unbinds the driver in every library (each binds again on its next call)."""
        for library in (self.io, self.gsensor, self.tempmon):
            library.Library_Release()

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.release()

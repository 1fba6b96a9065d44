/*
 * Loads the kit's libraries on demand, fills a table of function pointers for each, and binds each
 * library to the port-I/O driver. The accessors of Kit all run through open(), which loads the
 * file, resolves its entries and then calls its Library_Initial, skipping what an earlier call
 * completed. Failures on that path leave as HardwareError with advice for the user. The destructor
 * undoes the work in reverse: bindings are released while their code is still mapped, then the
 * modules are closed. The temperature reader at the end works on two plain function pointers and
 * needs no Kit.
 */
#include "kit_loader.hpp"

#include <chrono>

#if defined(_WIN32)
#include <windows.h>
#else
#include <climits>
#include <dlfcn.h>
#endif

namespace quarnel::kit {

namespace {

#if defined(_WIN32)
constexpr const char* kIoFile = "QUARNEL_IO.dll";
constexpr const char* kGsensorFile = "QUARNEL_Gsensor.dll";
constexpr const char* kTempMonFile = "QUARNEL_TempMon.dll";
#if defined(_WIN64)
// A process can load only a DLL of its own bitness, so the driver's name follows the build and
// kBitness lets the error text say which one to install.
constexpr const char* kDriverFile = "inpoutx64.dll";
constexpr const char* kBitness = "64-bit";
#else
constexpr const char* kDriverFile = "inpout32.dll";
constexpr const char* kBitness = "32-bit";
#endif
#else
constexpr const char* kIoFile = "libQUARNEL_IO.so.1";
constexpr const char* kGsensorFile = "libQUARNEL_Gsensor.so.1";
constexpr const char* kTempMonFile = "libQUARNEL_TempMon.so.1";
constexpr const char* kDriverFile = "libinpout.so";
#endif

void* open_library(const std::filesystem::path& path, [[maybe_unused]] const char* name) {
#if defined(_WIN32)
  // These flags replace the standard search for the DLL's dependencies: only the DLL's own folder
  // and System32 are searched, not the current directory or PATH. The first flag requires an
  // absolute path.
  return LoadLibraryExW(path.wstring().c_str(), nullptr,
                        LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
#else
  // Beside this program first; an installed kit is found by the loader's search,
  // which never looks in the current directory.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  return module != nullptr ? module : dlopen(name, RTLD_NOW | RTLD_LOCAL);
#endif
}

// The folder a loaded library came from (beside the program, or an installed kit's
// library folder); empty when the system cannot tell.
std::filesystem::path module_folder(void* module) {
#if defined(_WIN32)
  // Long Windows paths reach 32767 characters, so this buffer leaves room for the terminator; the
  // resize then cuts it to the length returned.
  std::wstring path(32768, L'\0');
  const DWORD n = GetModuleFileNameW(static_cast<HMODULE>(module), path.data(),
                                     static_cast<DWORD>(path.size()));
  path.resize(n);
  return n == 0 ? std::filesystem::path() : std::filesystem::path(path).parent_path();
#else
  // dlinfo gets no buffer size and writes the whole origin path, so the array must hold the
  // longest one.
  char origin[PATH_MAX + 1] = {};
  return dlinfo(module, RTLD_DI_ORIGIN, origin) == 0 ? std::filesystem::path(origin)
                                                     : std::filesystem::path();
#endif
}

// A library never asked for still has a null module at destruction, hence the early return.
void close_library(void* module) {
  if (module == nullptr) return;
#if defined(_WIN32)
  FreeLibrary(static_cast<HMODULE>(module));
#else
  dlclose(module);
#endif
}

}  // namespace

void* symbol(void* module, const char* name) {
#if defined(_WIN32)
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
#else
  return dlsym(module, name);
#endif
}

namespace {

// Fn is deduced from the table's member, so the looked-up address is cast to the signature that
// the library's header declares.
template <class Fn>
void entry(void* module, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(symbol(module, name));
  if (fn == nullptr) {
    throw HardwareError(std::string("the kit library lacks its function ") + name +
                        ": it is not a library of this kit's version");
  }
}

// The lists that declare the table members also drive the lookups: a function added to a list in
// the header gets both its pointer and its check here. The macro relies on the parameter names
// module and entries.
#define QUARNEL_RESOLVE(name) entry(module, #name, entries.name);
void resolve(void* module, IoLibrary& entries) { QUARNEL_IO_CALLS(QUARNEL_RESOLVE) }
void resolve(void* module, GsensorLibrary& entries) { QUARNEL_GSENSOR_CALLS(QUARNEL_RESOLVE) }
void resolve(void* module, TempMonLibrary& entries) { QUARNEL_TEMPMON_CALLS(QUARNEL_RESOLVE) }
#undef QUARNEL_RESOLVE

}  // namespace

Kit::Kit(std::filesystem::path folder)
    : folder_(std::move(folder)), io_{kIoFile}, gsensor_{kGsensorFile}, tempmon_{kTempMonFile} {}

// Entries of a library that was never loaded are null and are skipped. The handle in driver_ is a
// reference of its own, so it must be closed too before the driver can unload.
Kit::~Kit() {
  // Release each binding, so the driver library is unloaded before the kit's.
  if (io_.entries.Library_Release != nullptr) io_.entries.Library_Release();
  if (gsensor_.entries.Library_Release != nullptr) gsensor_.entries.Library_Release();
  if (tempmon_.entries.Library_Release != nullptr) tempmon_.entries.Library_Release();
  close_library(driver_);
  close_library(io_.module);
  close_library(gsensor_.module);
  close_library(tempmon_.module);
}

void* Kit::load(const char* name) {
  void* module = open_library(folder_ / name, name);
  if (module == nullptr) {
#if defined(_WIN32)
    throw HardwareError(std::string("cannot load the kit library ") + name + " from " +
                        folder_.string() + ": install the kit beside this program");
#else
    throw HardwareError(std::string("cannot load the kit library ") + name +
                        ": not beside this program (" + folder_.string() +
                        ") nor in the library folder of its installation or the loader's "
                        "search path: install the kit's libraries there");
#endif
  }
  return module;
}

// Resolving the link gives the real program's folder even when it was started through a symlink.
// An error yields an empty path instead of an exception.
std::filesystem::path program_folder() {
#if defined(_WIN32)
  return module_folder(nullptr);  // the program's own module
#else
  std::error_code error;
  const auto self = std::filesystem::canonical("/proc/self/exe", error);
  return error ? std::filesystem::path() : self.parent_path();
#endif
}

std::string Kit::driver_file() const { return kDriverFile; }

// Only an answer of 1 counts as bound. Everything after that test builds the error message: it
// looks for the driver file beside the library, or in folder_ if the library's folder is unknown,
// to tell a driver that did not open from one that was not found.
void Kit::bind(int (*initial)(), const char* library, void* module) {
  if (initial() == 1) return;
  std::filesystem::path folder = module_folder(module);
  folder = folder.empty() ? folder_ : folder.lexically_normal();
  const bool beside = std::filesystem::exists(folder / kDriverFile);
  std::string where = beside ? std::string(" was found in ") + folder.string() +
                                   " but reports its driver not open"
#if defined(_WIN32)
                             : std::string(" was not found beside ") + library +
                                   ", in the program's folder or in System32";
  const std::string what = std::string("install the port-I/O driver, use its ") + kBitness +
                           " library " + kDriverFile + " with this " + kBitness +
                           " program, and run with the rights the driver needs (as Administrator)";
#else
                             : std::string(" was not found beside ") + library +
                                   " nor in the dynamic loader's search path";
  const std::string what =
      "install a port-I/O driver library (the real-hardware backend, or the virtual board to "
      "work without hardware) and run with the rights it needs (root or CAP_SYS_RAWIO)";
#endif
  throw HardwareError(std::string(library) + " cannot reach the hardware: the port-I/O driver library " +
                      kDriverFile + where + ". To fix: " + what + ".");
}

// The bound flag is set only after bind() returns, so a failed binding is tried again on the next
// call without reloading the module. A library first opened with bind false can be bound by a
// later call.
template <class Entries>
const Entries& Kit::open(Library<Entries>& library, bool bind) {
  if (library.module == nullptr) {
    library.module = load(library.file);
    resolve(library.module, library.entries);
  }
  if (bind && !library.bound) {
    // The parameter hides the member function of the same name, hence the explicit this.
    this->bind(library.entries.Library_Initial, library.file, library.module);
    library.bound = true;
  }
  return library.entries;
}

const IoLibrary& Kit::io(bool bind) { return open(io_, bind); }
const GsensorLibrary& Kit::gsensor(bool bind) { return open(gsensor_, bind); }
const TempMonLibrary& Kit::tempmon(bool bind) { return open(tempmon_, bind); }

// Library_Initial is called here even when bound is already true, where open() would trust the
// flag and skip it.
void Kit::rebind_tempmon() {
  tempmon(false);
  bind(tempmon_.entries.Library_Initial, tempmon_.file, tempmon_.module);
  tempmon_.bound = true;
}

// Both lookups find only a module already in the process and add a reference to it, which the
// destructor gives back. If binding fails, io() throws before the lookup. A null result is not
// remembered, so the next call looks again.
void* Kit::driver_module() {
  if (driver_ == nullptr) {
    io();  // the driver the kit binds is the one to talk to
#if defined(_WIN32)
    HMODULE module = nullptr;
    if (GetModuleHandleExA(0, kDriverFile, &module)) driver_ = module;
#else
    driver_ = dlopen(kDriverFile, RTLD_NOW | RTLD_NOLOAD);
#endif
  }
  return driver_;
}

// For example, 45 is returned at once with no further check. A 128 after 3 ms with the library
// bound is a temperature of 128; after 260 ms it is reported as a lock failure; with the library
// unbound it is a binding failure, however long it took.
TemperatureReading read_system_temperature(int (*get_sys_temp)(), int (*library_initial)()) {
  // What the library answers when it cannot read; a refusal for a lock or the bus
  // mutex comes after a wait of at least 250 ms, a reading in far less.
  constexpr int kFailureValue = 0x80;
  // The limit sits 50 ms under the shortest refusal, so a refusal timed slightly short is still
  // recognised.
  constexpr auto kRefusalTakesAtLeast = std::chrono::milliseconds(200);
  const auto start = std::chrono::steady_clock::now();
  const int reading = get_sys_temp();
  if (reading != kFailureValue) return {reading, {}};
  // The elapsed time is taken before library_initial() runs, so that call's duration cannot make a
  // quick reading look like a refusal.
  const bool quick = std::chrono::steady_clock::now() - start < kRefusalTakesAtLeast;
  if (library_initial() != 1) return {std::nullopt, "the port-I/O driver is not bound"};
  if (!quick) {
    return {std::nullopt,
            "another program kept QUARNEL_TempMon's lock (or the ISA bus mutex) past the "
            "library's wait"};
  }
  return {reading, {}};
}

}  // namespace quarnel::kit

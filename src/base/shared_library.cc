/*
 * Loads a library with dlopen, fills the caller's function-pointer slots with its symbols, and
 * returns a shared owner whose destruction closes the handle and releases freed memory. Each
 * failure comes back as an Error carrying the loader's reason and is journaled once per soname
 * through a process-wide set.
 */
#include "base/shared_library.h"

#include <dlfcn.h>

#include <set>

#include "base/logger.h"
#include "base/memory.h"
#include "base/mutex.h"

namespace quillmere::base {

namespace {

void ReportOnce(const std::string& soname, const std::string& why) {
  struct Reported {
    Mutex mu;
    std::set<std::string> sonames GUARDED_BY(mu);
  };
  static Reported reported;
  MutexLock lock(reported.mu);
  // insert fails for a soname already seen, so later failures only return their error.
  if (!reported.sonames.insert(soname).second) return;
  JournaldLogger().Error("Biblioteca necessaria indisponivel: " + why);
}

}  // namespace

Result<std::shared_ptr<SharedLibrary>> SharedLibrary::Open(
    const std::string& soname, std::initializer_list<LibrarySymbol> symbols) {
  // RTLD_LOCAL: its symbols serve only the slots filled here, never another
  // library's look-ups, so nothing else comes to depend on it staying.
  void* handle = dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    std::string text = why != nullptr ? why : soname + ": dlopen falhou";
    ReportOnce(soname, text);
    return Error::New(text);
  }
  // Owned before the symbol loop, so an early return for a missing symbol destroys it and closes
  // the handle.
  std::shared_ptr<SharedLibrary> library(new SharedLibrary(handle));
  for (const LibrarySymbol& s : symbols) {
    // Clears any earlier message so the dlerror below belongs to this lookup.
    dlerror();
    *s.slot = dlsym(handle, s.name);
    if (*s.slot == nullptr) {
      const char* why = dlerror();
      std::string text = why != nullptr ? why : soname + ": " + s.name + " ausente";
      ReportOnce(soname, text);
      return Error::New(text);
    }
  }
  return library;
}

SharedLibrary::~SharedLibrary() {
  dlclose(handle_);
  // Runs after dlclose, so the pages the unloading freed can be returned.
  ReleaseFreedMemory();
}

}  // namespace quillmere::base

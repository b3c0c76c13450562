// Libraries that only a rare operation needs are loaded while it runs and
// unloaded after, as systemd loads its optional dependencies: the rest of the
// time the daemon, a root process, maps none of their code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "base/result.h"

namespace quillmere::base {

// Where dlsym puts one symbol: the name, and the function pointer it fills.
struct LibrarySymbol {
  const char* name;
  void** slot;
};

// A symbol of `api` named like its member, for SharedLibrary::Open.
#define QUILLMERE_LIBRARY_SYMBOL(api, symbol) \
  ::quillmere::base::LibrarySymbol { #symbol, reinterpret_cast < void**>(&(api).symbol) }

class SharedLibrary {
 public:
  // Opens `soname` and resolves every symbol into its slot: all or none.
  // A failure returns an error with the loader's reason. It is also written
  // to the journal the first time it happens for this soname in the process,
  // since callers fold it into errors of their own that do not say why.
  static Result<std::shared_ptr<SharedLibrary>> Open(const std::string& soname,
                                                     std::initializer_list<LibrarySymbol> symbols);

  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  // Unloads the library, unless something else in the process holds it
  // too, and hands back to the system the memory it freed.
  ~SharedLibrary();

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};

namespace detail {
// The ELF note that tells packaging tools which libraries a program loads
// by dlopen (the "FDO" .note.dlopen format).
template <size_t N>
struct alignas(4) DlopenNote {
  uint32_t n_namesz, n_descsz, n_type;
  char name[4];
  alignas(4) char json[N];
};
}  // namespace detail

// Records in this program's ELF notes that it loads the library described by
// `json` (a JSON array of objects with "soname", "feature", "description",
// "priority"), so that the package's dependencies can be checked against it.
// The alignment is the variable's own: left to the compiler, an object of
// this size would be placed on 32 bytes, which readers of notes refuse.
#define QUILLMERE_ELF_NOTE_DLOPEN(variable, json)                         \
  [[gnu::used, gnu::section(".note.dlopen")]] alignas(                    \
      4) static const ::quillmere::base::detail::DlopenNote<sizeof(json)> \
      variable = {4, sizeof(json), 0x407c0c0a, "FDO", json}

}  // namespace quillmere::base

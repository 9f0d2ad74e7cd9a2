// The shared library as a host sees it: exactly the 20 functions are exported, and they work
// when called through dlopen.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "zelk_core.h"

namespace {

// The first test compares this set with the library in both directions, so an export added or
// dropped on purpose must be changed here as well.
const std::set<std::string> kExported = {
    "zelk_core_version",       "zelk_core_last_error",    "zelk_core_free",
    "zelk_core_connect_test",  "zelk_core_tree",          "zelk_core_query",
    "zelk_core_kill_spid",     "zelk_core_script_object", "zelk_core_editgrid_load",
    "zelk_core_editgrid_apply", "zelk_core_activity",     "zelk_core_storage",
    "zelk_core_admin",         "zelk_core_cancel",        "zelk_core_session_open",
    "zelk_core_session_query", "zelk_core_session_close", "zelk_core_sessions",
    "zelk_core_query_stream",  "zelk_core_session_stream",
};

// Names of the defined global (or weak, or unique) symbols of the file's dynamic symbol table.
std::set<std::string> exported_symbols(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::set<std::string> names;
  // A file that could not be opened reads as zero bytes and also ends here, with an empty set. The
  // test asserts that the set is not empty, so this shows up as a failed read and not as 20
  // missing names.
  if (file.size() < sizeof(Elf64_Ehdr)) return names;
  Elf64_Ehdr eh;
  // The headers are copied out of the byte buffer because nothing guarantees that a structure
  // inside it is aligned for its type.
  memcpy(&eh, file.data(), sizeof eh);
  if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return names;
  auto section = [&](size_t i) {
    Elf64_Shdr sh;
    memcpy(&sh, file.data() + eh.e_shoff + i * eh.e_shentsize, sizeof sh);
    return sh;
  };
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh = section(i);
    if (sh.sh_type != SHT_DYNSYM) continue;
    // For a dynamic symbol table, sh_link is the index of the section holding its names, and
    // st_name is an offset into that section.
    Elf64_Shdr strtab = section(sh.sh_link);
    for (size_t off = 0; off + sizeof(Elf64_Sym) <= sh.sh_size; off += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      memcpy(&sym, file.data() + sh.sh_offset + off, sizeof sym);
      int bind = ELF64_ST_BIND(sym.st_info);
      bool global = bind == STB_GLOBAL || bind == STB_WEAK || bind == STB_GNU_UNIQUE;
      // Undefined entries are the library's own imports from other libraries; without this test
      // they would be counted as exports.
      if (!global || sym.st_shndx == SHN_UNDEF) continue;
      names.insert(std::string(file.data() + strtab.sh_offset + sym.st_name));
    }
  }
  return names;
}

TEST(SharedLibrary, ExportsExactlyTheTwentyFunctions) {
  std::set<std::string> names = exported_symbols(ZELK_SHARED_LIBRARY_PATH);
  ASSERT_FALSE(names.empty()) << "no dynamic symbols read from " << ZELK_SHARED_LIBRARY_PATH;
  for (const auto& n : names) EXPECT_TRUE(kExported.count(n)) << "also exported: " << n;
  for (const auto& n : kExported) EXPECT_TRUE(names.count(n)) << "not exported: " << n;
}

TEST(SharedLibrary, WorksThroughDlopen) {
  // RTLD_NOW resolves undefined symbols at load, so a missing dependency fails here and not in a
  // later call.
  void* lib = dlopen(ZELK_SHARED_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto version = reinterpret_cast<const char* (*)()>(dlsym(lib, "zelk_core_version"));
  auto last_error = reinterpret_cast<const char* (*)()>(dlsym(lib, "zelk_core_last_error"));
  auto release = reinterpret_cast<void (*)(char*)>(dlsym(lib, "zelk_core_free"));
  auto activity =
      reinterpret_cast<char* (*)(const char*, const char*)>(dlsym(lib, "zelk_core_activity"));
  ASSERT_TRUE(version && last_error && release && activity);
  EXPECT_STREQ(version(), "1.0.0");
  EXPECT_STREQ(last_error(), "");
  char* answer = activity("{\"host\":\"h\",\"user\":\"u\"}", nullptr);
  ASSERT_NE(answer, nullptr);
  EXPECT_STREQ(answer, "{\"ok\":false,\"error\":\"missing required parameter: view\"}");
  EXPECT_STREQ(last_error(), "missing required parameter: view");
  // The answer goes back through the library's own release function, which must also accept null.
  release(answer);
  release(nullptr);
  // A name outside kExported must not be reachable through the handle.
  EXPECT_EQ(dlsym(lib, "zk_err_json"), nullptr);
  dlclose(lib);
}

}  // namespace

/*
 * Checks the built module in two ways: one test loads it and drives its entry point against the
 * fake host, while the others read the symbol tables from the file without loading it. The reading
 * goes from the file's bytes to the 32 or 64 bit layout, then through the section headers to the
 * symbols of each table. Every structure is copied out through one bounds-checked reader, and a
 * failed read leaves the result marked invalid. Tests must therefore check that mark before they
 * use the symbol lists.
 */
#include <dlfcn.h>
#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "fake_host/fixture.h"

namespace {

struct ElfSymbol {
    std::string name;
    bool defined;
    unsigned binding;
};

// When valid is false the lists may be partly filled. hasSymtab tells a stripped module from one
// whose full table was read.
struct ElfSymbols {
    bool valid = false;
    bool hasSymtab = false;
    std::vector<ElfSymbol> dynamic;
    std::vector<ElfSymbol> full;
};

// A file that cannot be opened gives no bytes, which SymbolsOfModule then reports as invalid.
std::vector<char> FileBytes(const char* path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

template <class T>
bool ReadAt(const std::vector<char>& bytes, uint64_t offset, T* value) {
    // Subtracts only after the first comparison, so a huge offset cannot overflow the check. With
    // 100 bytes, an 8-byte value at 96 is refused, as only 4 remain.
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
    // Copied because an offset in the file need not be aligned for T.
    std::memcpy(value, bytes.data() + offset, sizeof(T));
    return true;
}

template <class Ehdr, class Shdr, class Sym, unsigned char (*BindOf)(unsigned char)>
bool SymbolsOfSection(const std::vector<char>& bytes, const Ehdr& header, const Shdr& section,
                      std::vector<ElfSymbol>* symbols) {
    Shdr strings;
    // For a symbol table, sh_link is the index of the section that holds its names.
    if (section.sh_link >= header.e_shnum ||
        !ReadAt(bytes, header.e_shoff + uint64_t{section.sh_link} * header.e_shentsize, &strings)) {
        return false;
    }
    // Takes whole entries only: a size of 50 with 24-byte symbols gives those at 0 and 24 and
    // ignores the last 2 bytes.
    for (uint64_t at = 0; at + sizeof(Sym) <= section.sh_size; at += sizeof(Sym)) {
        Sym symbol;
        if (!ReadAt(bytes, section.sh_offset + at, &symbol)) return false;
        if (symbol.st_name >= strings.sh_size) return false;
        uint64_t nameAt = strings.sh_offset + symbol.st_name;
        if (nameAt >= bytes.size()) return false;
        const char* name = bytes.data() + nameAt;
        // The name ends at its NUL, or at the end of the string table or of the file, whichever
        // comes first. The checks above keep both differences above zero.
        size_t room = std::min<uint64_t>(bytes.size() - nameAt, strings.sh_size - symbol.st_name);
        symbols->push_back({std::string(name, strnlen(name, room)), symbol.st_shndx != SHN_UNDEF,
                            BindOf(symbol.st_info)});
    }
    return true;
}

// The binding macros cannot be template arguments, so these two functions wrap them.
unsigned char Bind32(unsigned char info) {
    return ELF32_ST_BIND(info);
}
unsigned char Bind64(unsigned char info) {
    return ELF64_ST_BIND(info);
}

template <class Ehdr, class Shdr, class Sym, unsigned char (*BindOf)(unsigned char)>
ElfSymbols SymbolsOfClass(const std::vector<char>& bytes) {
    ElfSymbols result;
    Ehdr header;
    // Section headers of another size would not fit the Shdr layout that is read below.
    if (!ReadAt(bytes, 0, &header) || header.e_shentsize != sizeof(Shdr)) return result;
    bool ok = true;
    for (unsigned i = 0; i < header.e_shnum && ok; ++i) {
        Shdr section;
        ok = ReadAt(bytes, header.e_shoff + uint64_t{i} * header.e_shentsize, &section);
        if (ok && section.sh_type == SHT_DYNSYM) {
            ok = SymbolsOfSection<Ehdr, Shdr, Sym, BindOf>(bytes, header, section, &result.dynamic);
        }
        if (ok && section.sh_type == SHT_SYMTAB) {
            result.hasSymtab = true;
            ok = SymbolsOfSection<Ehdr, Shdr, Sym, BindOf>(bytes, header, section, &result.full);
        }
    }
    result.valid = ok;
    return result;
}

ElfSymbols SymbolsOfModule(const char* path) {
    std::vector<char> bytes = FileBytes(path);
    // The size check comes first, so the magic and the class byte can be read without running past
    // the end.
    if (bytes.size() < EI_NIDENT || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) return {};
    if (bytes[EI_CLASS] == ELFCLASS32) {
        return SymbolsOfClass<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym, Bind32>(bytes);
    }
    if (bytes[EI_CLASS] == ELFCLASS64) {
        return SymbolsOfClass<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym, Bind64>(bytes);
    }
    return {};
}

bool StartsWith(const std::string& text, const char* start) {
    return text.rfind(start, 0) == 0;
}

using ModuleLoadTest = FakeHostTest;

TEST_F(ModuleLoadTest, LoadedModuleRegistersThroughTheHost) {
    // RTLD_NOW binds the module's imports during the load, so a host operation that the fake lacks
    // fails here and not at its first call.
    void* module = dlopen(PLVK_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto connectorMain = reinterpret_cast<ConnectorMainFunction>(dlsym(module, "ConnectorMain"));
    ASSERT_NE(connectorMain, nullptr) << dlerror();
    EXPECT_EQ(CallCount(), 0u) << "loading the module must run none of its code";

    EXPECT_EQ(connectorMain(1, nullptr), 0);
    std::vector<HostCall> connects = CallsOf("ZqBxrConnect");
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0].texts[0], "Palvik connector: ");
    EXPECT_EQ(connects[0].numbers, (std::vector<int64_t>{8, 0, 0, 0}));
    EXPECT_NE(connects[0].callback, nullptr);
    EXPECT_NE(connects[0].pointers[0], nullptr);
    // The connect is the only call, so a successful registration also logs nothing.
    EXPECT_EQ(CallCount(), 1u);
    // The recorded callback points into the module and must not be called after this.
    dlclose(module);
}

TEST_F(ModuleLoadTest, ConnectorMainIsTheOnlyExport) {
    ElfSymbols symbols = SymbolsOfModule(PLVK_MODULE_PATH);
    ASSERT_TRUE(symbols.valid) << PLVK_MODULE_PATH << " is not a readable ELF file";
    std::set<std::string> exported;
    std::set<std::string> hostOperations;
    for (const ElfSymbol& symbol : symbols.dynamic) {
        if (StartsWith(symbol.name, "Zq")) {
            hostOperations.insert(symbol.name);
            EXPECT_FALSE(symbol.defined) << symbol.name << " must be bound from the host";
        } else if (symbol.defined && !symbol.name.empty() &&
                   (symbol.binding == STB_GLOBAL || symbol.binding == STB_WEAK)) {
            exported.insert(symbol.name);
        }
    }
    EXPECT_EQ(exported, std::set<std::string>{"ConnectorMain"});
    EXPECT_TRUE(hostOperations.count("ZqBxrConnect")) << "the module must import the host's calls";
}

TEST_F(ModuleLoadTest, ModuleHasNoStaticInitialisersAndDefinesNoHostOperation) {
    ElfSymbols symbols = SymbolsOfModule(PLVK_MODULE_PATH);
    ASSERT_TRUE(symbols.valid);
    // The dynamic table does not list local symbols, so without the full one the checks below
    // would prove nothing.
    if (!symbols.hasSymtab) GTEST_SKIP() << "the module's symbol table is stripped";
    for (const ElfSymbol& symbol : symbols.full) {
        // Compilers such as GCC give this prefix to the function that runs a source file's static
        // initialisers.
        EXPECT_FALSE(StartsWith(symbol.name, "_GLOBAL__sub_I_")) << symbol.name;
        if (StartsWith(symbol.name, "Zq")) {
            EXPECT_FALSE(symbol.defined) << symbol.name << " is defined in the module";
        }
    }
}

}  // namespace

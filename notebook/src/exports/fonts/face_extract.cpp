// Build tool: copies one face of an OpenType font collection, chosen by its
// family name, into a standalone font file (the PDF writer embeds whole font
// files, which a collection is not).
//   face_extract <collection> <family name> <output>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Font numbers are stored high byte first, so the bytes 00 01 00 00 read as 65536. Reading past
// the end throws, which main turns into a message and exit code 1.
std::uint32_t u32(const Bytes& b, std::size_t at) {
  if (at + 4 > b.size()) throw std::runtime_error("truncated font");
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}
std::uint16_t u16(const Bytes& b, std::size_t at) {
  if (at + 2 > b.size()) throw std::runtime_error("truncated font");
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
// The inverse of u32: shifts of 24, 16, 8 and 0 put the high byte first. It overwrites bytes
// already there and does not grow the vector.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

// The fields stand in the order of a directory record, which the brace initialisation in tables_of
// relies on. The offset counts from the start of the collection, not from the face's directory.
struct Table {
  std::uint32_t tag, checksum, offset, length;
};

std::vector<Table> tables_of(const Bytes& file, std::size_t directory) {
  std::vector<Table> tables;
  const std::uint16_t count = u16(file, directory + 4);
  for (std::uint16_t i = 0; i < count; ++i) {
    // A 12-byte header precedes records of 16 bytes each: for a directory at 100, record 2 starts
    // at 100 + 12 + 32 = 144.
    const std::size_t record = directory + 12 + 16u * i;
    tables.push_back({u32(file, record), u32(file, record + 4), u32(file, record + 8), u32(file, record + 12)});
  }
  return tables;
}

// The family names (name id 1) of a face, Windows Unicode names decoded as
// far as they are ASCII.
std::vector<std::string> family_names(const Bytes& file, const std::vector<Table>& tables) {
  std::vector<std::string> names;
  for (const Table& t : tables) {
    if (t.tag != 0x6E616D65) continue;  // 'name'
    const std::uint16_t count = u16(file, t.offset + 2);
    // The strings lie in an area of their own, whose offset counts from the start of the name
    // table; each record's offset counts from that area.
    const std::size_t strings = t.offset + u16(file, t.offset + 4);
    for (std::uint16_t i = 0; i < count; ++i) {
      const std::size_t r = t.offset + 6 + 12u * i;
      if (u16(file, r) != 3 || u16(file, r + 6) != 1) continue;
      const std::uint16_t length = u16(file, r + 8);
      const std::size_t at = strings + u16(file, r + 10);
      std::string name;
      // The length is in bytes, two to a character, so a length of 10 gives five characters.
      for (std::size_t k = 0; k + 1 < length; k += 2) name.push_back(static_cast<char>(u16(file, at + k) & 0x7F));
      names.push_back(name);
    }
  }
  return names;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: face_extract <collection> <family name> <output>\n");
    return 2;
  }
  try {
    std::ifstream in(argv[1], std::ios::binary);
    // A file that cannot be opened reads as empty and is refused by the size test below. The extra
    // parentheses keep this from being parsed as a function declaration.
    const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (file.size() < 12 || u32(file, 0) != 0x74746366) throw std::runtime_error("not a font collection");
    const std::uint32_t faces = u32(file, 8);
    for (std::uint32_t face = 0; face < faces; ++face) {
      const std::size_t directory = u32(file, 12 + 4u * face);
      const std::vector<Table> tables = tables_of(file, directory);
      bool wanted = false;
      for (const std::string& name : family_names(file, tables)) wanted = wanted || name == argv[2];
      if (!wanted) continue;

      // Starts the output with the face's header and records. With 10 tables that is 12 + 160 =
      // 172 bytes, a multiple of four, so the first table starts aligned.
      Bytes out(file.begin() + static_cast<std::ptrdiff_t>(directory),
                file.begin() + static_cast<std::ptrdiff_t>(directory + 12 + 16 * tables.size()));
      // Zero can mean "no such table" because the directory always comes first in the output.
      std::size_t head_at = 0;
      for (std::size_t i = 0; i < tables.size(); ++i) {
        const Table& t = tables[i];
        if (std::size_t{t.offset} + t.length > file.size()) throw std::runtime_error("table past the end");
        // Must run before the table is appended, while the output's size is still the place where
        // it will start. Only the offset changes; the recorded length leaves out the padding added
        // below.
        put32(out, 12 + 16 * i + 8, static_cast<std::uint32_t>(out.size()));
        if (t.tag == 0x68656164) head_at = out.size();  // 'head'
        out.insert(out.end(), file.begin() + t.offset, file.begin() + t.offset + t.length);
        while (out.size() % 4 != 0) out.push_back(0);
      }
      if (head_at != 0) {
        // The whole-file checksum adjustment of the standalone file.
        put32(out, head_at + 8, 0);
        // The sum wraps at 32 bits by design. Reading in steps of four relies on the padding after
        // each table.
        std::uint32_t sum = 0;
        for (std::size_t at = 0; at < out.size(); at += 4) sum += u32(out, at);
        put32(out, head_at + 8, 0xB1B0AFBAu - sum);
      }
      // The output is opened only once the new font is complete, so an error thrown before this
      // leaves an existing file as it was.
      std::ofstream target(argv[3], std::ios::binary | std::ios::trunc);
      target.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
      return target ? 0 : 1;
    }
    // Reached only when no face matched, since the first match returns from inside the loop.
    throw std::runtime_error("no face of that family");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "face_extract: %s\n", e.what());
    return 1;
  }
}

// The registry's binary image: the writer that compiles one body's maps
// into revision-3 ISXF items and the reader that parses revisions 1, 2 and
// 3 back into a body's maps. Both run over memory (CByteIO), a data sink or
// source, or a buffered file; the block functions are instantiated for
// those channels in the units that define them. The caller holds the locks
// of the body whose maps it passes.
#pragma once

#include <cstdint>
#include <vector>

#include "io/buffered_data.h"
#include "io/byte_io.h"
#include "io/data_object.h"
#include "isxf/isxf_reader.h"
#include "isxf/isxf_writer.h"
#include "registry/reg_body.h"

namespace Velk {

// The 16-bit little-endian word in front of every image.
inline constexpr std::uint16_t reg_image_mark_r3 = 0x3352;  // "R3"
inline constexpr std::uint16_t reg_image_mark_r2 = 0x3252;  // "R2"
inline constexpr std::uint16_t reg_image_mark_r1 = 0x5246;  // "FR"

namespace IMPL {
// The bodies on the path from the root to the key being compiled: a body
// met again below itself is a circular tree, which no image can hold.
using reg_compile_path = std::vector<const CFakeRegistryBody*>;

// The folder of an image file's path, made when missing, before the file
// is opened to read or to save (an empty path names none). A failure is
// CDir's.
void MakeRegFileFolder(const stringEx& path);
}  // namespace IMPL

// --- Writing -----------------------------------------------------------------------
// One values block: the count, then name, type and payload of each value
// in map order. A type code above 8 fails with regExp code 3 once its
// name and type items are out.
template <class Channel>
void RegCompileValues_r3(CISXFWriter<Channel>& writer, const reg_value_map& values, stringEx& utf8,
                         wstringEx& wide);
// One subkeys block and every key below it, each subkey under its handle's
// and its body's locks; a subkey written has its changed flag cleared and
// its working file emptied. A circular tree fails with regExp code 22, a
// tree deeper than reg_max_depth with code 3.
template <class Channel>
void RegCompileSubkeys_r3(CISXFWriter<Channel>& writer, const reg_subkey_map& subkeys, stringEx& utf8,
                          wstringEx& wide);
template <class Channel>
void RegCompileSubkeys_r3(CISXFWriter<Channel>& writer, const reg_subkey_map& subkeys, stringEx& utf8,
                          wstringEx& wide, IMPL::reg_compile_path& path);
// A whole image at the IO's position: the mark, then both blocks under
// `budget` (the mark is not charged). Input/output failures become regExp
// code 6.
void RegCompile(CByteIO& io, const reg_value_map& values, const reg_subkey_map& subkeys, std::int64_t budget);
// The same on a buffered file and on a data sink: every write either takes
// all its bytes or fails.
void RegCompile(CBufferedSeekableSink<CSysFile>& sink, const reg_value_map& values, const reg_subkey_map& subkeys,
                std::int64_t budget);
void RegCompile(TDataSink& sink, const reg_value_map& values, const reg_subkey_map& subkeys, std::int64_t budget);

// --- Reading -----------------------------------------------------------------------
// One values block into the map: a later entry of a name replaces the
// earlier one unless it is T_NONE.
template <class Channel>
void RegParseValues_r3(CISXFReader<Channel>& reader, reg_value_map& values, stringEx& utf8, wstringEx& wide);
// The values step of revisions 1 and 2: the count, for revision 1 a spare
// 64-bit item that is read past, then the entries (a string set is one
// NUL-separated blob).
template <class Channel>
void RegParseValues_r1r2(CISXFReader<Channel>& reader, reg_value_map& values, stringEx& utf8, wstringEx& wide,
                         bool revision1);
// One subkeys block, each subkey into a new body behind a new handle; the
// block is absent when the data or the budget ends before it. `depth` is
// the depth of the keys of this block; beyond reg_max_depth the image is
// refused with regExp code 3.
template <class Channel>
void RegParseSubkeys_r3(CISXFReader<Channel>& reader, reg_subkey_map& subkeys, stringEx& utf8, wstringEx& wide,
                        std::uint32_t depth = 1);
// A whole image of any revision from the IO's position, `size` bytes at
// most (never more than the buffer holds behind the position). Failures
// are regExp: code 3 for invalid data, code 5 for input failures.
void RegParse(CByteIO& io, std::int64_t size, reg_value_map& values, reg_subkey_map& subkeys);
// The same from a buffered file and from a data source, with their own
// messages ("RegParse - ..."); `size` may be isxf_unbounded on a source.
// Nested images of revisions 1 and 2 are copied and read from memory.
void RegParse(CBufferedSeekableSource<CSysFile>& source, std::int64_t size, reg_value_map& values,
              reg_subkey_map& subkeys);
void RegParse(TDataSource& source, std::int64_t size, reg_value_map& values, reg_subkey_map& subkeys);

namespace IMPL {
// RegParse for an image nested `depth` levels below the root.
void RegParseNested(CByteIO& io, std::int64_t size, reg_value_map& values, reg_subkey_map& subkeys,
                    std::uint32_t depth);
// The body of a revision 1 or 2 image behind its mark, read from the
// channel: `budget` bytes at most. Nested images go to the memory reader.
template <class Channel>
void RegParseBody_r1r2(Channel& io, std::int64_t budget, bool revision1, reg_value_map& values,
                       reg_subkey_map& subkeys, stringEx& utf8, wstringEx& wide, std::uint32_t depth);
// A name or text in UTF-8 (void when empty), and one value entry as the
// image and the diff write it; `operation` opens the invalid-type failure.
void RegPutText(CISXFWriter<CByteIO>& writer, const stringEx& text, stringEx& utf8, wstringEx& wide);
void RegPutValue(CISXFWriter<CByteIO>& writer, const stringEx& name, const REG_VALUE& value, stringEx& utf8,
                 wstringEx& wide, const char* operation);
// A name or text stored in UTF-8, in the process encoding.
void RegGetText(CISXFReader<CByteIO>& reader, stringEx& out, stringEx& utf8, wstringEx& wide);
// The payload of a value of revision 3 (string sets as a count and
// strings) of a type from 0 to 8 into `value`.
void RegGetPayload(CISXFReader<CByteIO>& reader, std::uint8_t type, REG_VALUE& value, stringEx& utf8,
                   wstringEx& wide);
// A string set of revision 3 from any channel: the packed payload.
template <class Channel>
byteEx GetStringSet(CISXFReader<Channel>& reader);
}  // namespace IMPL

}  // namespace Velk

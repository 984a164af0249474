// ExplainDiff: a diff stream as readable lines, one per record. Long texts
// and blobs are cut; names, paths and remarks are shown whole.
#include <string>

#include "registry/registry_diff.h"
#include "string/error_message.h"
#include "string/int_text.h"

namespace Velk {

namespace {

// The first `limit` bytes of a text, up to its first line feed; "..."
// marks a cut.
void AppendCut(stringEx& output, const stringEx& text, std::size_t limit) {
  // After this loop n is the length of the first line. Reading one byte past the limit is enough,
  // as a longer text is cut anyway.
  std::size_t n = text.length();
  for (std::size_t i = 0; i < n && i <= limit; ++i)
    if (text[i] == '\n') n = i;
  // The closing quote is written here, while the caller has written the opening one. With limit
  // 40, a text of 40 bytes without a line feed appears whole, one of 45 loses its last 5, and a
  // line feed at index 2 leaves two bytes and the cut mark.
  if (n == text.length() && n <= limit) {
    output.append(text);
    output.append("'");
    return;
  }
  if (n > limit) n = limit;
  output.append(stringEx::view(text.data(), n));
  output.append("...'");
}

}  // namespace

void CFakeRegistry::ExplainDiff(stringEx& output, const byteEx& diff) {
  IMPL::CheckDiffHeader(diff, "CFakeRegistry::ExplainDiff");
  const std::size_t size = diff.length();
  // Text is appended to what output already holds; a failure midway leaves the lines written so
  // far in it.
  output.reserve(output.length() + size + size / 2 + 1);
  output.append("==== BEGIN DIFF EXPLAIN ====\n");
  stringEx utf8, text;
  wstringEx wide;
  reg_string_list members;
  IMPL::WalkDiffRecords(diff, "CFakeRegistry::ExplainDiff", [&](std::uint8_t opcode, CISXFReader<CByteIO>& reader) {
    // The items of an unknown opcode are left unread, and the walk passes over them to the next
    // control code.
    if (opcode > DIFF_REMARKS) {
      output.append("  [UNKNOWN]  ");
      output.append_uint(opcode, 10);
      output.append("\n");
      return true;
    }
    IMPL::RegGetText(reader, text, utf8, wide);
    switch (opcode) {
      case DIFF_VAL_DEL:
        output.append("  [VAL][DEL] NAME='").append(text).append("'\n");
        return true;
      case DIFF_KEY_CWD:
        output.append("  [KEY][CWD] PATH='").append(text).append("'\n");
        return true;
      case DIFF_KEY_DEL:
        output.append("  [KEY][DEL] NAME='").append(text).append("'\n");
        return true;
      case DIFF_KEY_ADD:
        output.append("  [KEY][ADD] NAME='").append(text).append("'\n");
        return true;
      case DIFF_REMARKS:
        output.append("  [REMARKS]  ").append(text).append("\n");
        return true;
      // Just updates and additions get here; their type and payload follow the name.
      default:
        break;
    }
    const std::uint8_t type = reader.GetSmallEnum();
    output.append(opcode == DIFF_VAL_UPD ? "  [VAL][UPD] NAME='" : "  [VAL][ADD] NAME='");
    output.append(text).append("'; TYPE='").append(GetTypeName(type)).append("'; VALUE='");
    if (type > reg_last_type)
      CErrorMessage("CFakeRegistry::ExplainDiff", "invalid type : " + std::to_string(type)).Throw<regExp>(3);
    REG_VALUE value;
    IMPL::RegGetPayload(reader, type, value, utf8, wide);
    switch (type) {
      case T_NONE:
        output.append(" NONE'\n");
        break;
      case T_STRING:
      case T_EXP_STR:
        AppendCut(output, value.Text(), 40);
        output.append("\n");
        break;
      case T_BLOB: {
        const byteEx& bytes = value.Bytes();
        // At most 20 bytes appear, and unlike a text a blob gets no mark at a cut.
        byteEx::view(bytes.data(), bytes.length() < 20 ? bytes.length() : 20)
            .hex_append_to(output, stringEx::view(" ", 1), true);
        output.append("'\n");
        break;
      }
      case T_DWORD:
        output.append_uint(value.payload.dword, 10);
        output.append("'\n");
        break;
      case T_QWORD:
        AppendUIntToStr(value.payload.qword, output, 10);
        output.append("'\n");
        break;
      case T_STRING_SET:
        _UnpackStringSet(value.Bytes(), members);
        for (std::size_t i = 0; i < members.size(); ++i) {
          // The line's head opened the first member's quote and AppendCut closes each one, so just
          // the later members open their own: 'a', 'b'.
          if (i) output.append(", '");
          AppendCut(output, members[i], 20);
        }
        output.append("\n");
        break;
      case T_FLOAT8:
        // Sixteen digits with sign, point and an exponent such as e-308 take 1 + 16 + 1 + 5 = 23
        // characters, within the 24 given.
        output.append_format(24, "%.16g", value.payload.float8);
        output.append("'\n");
        break;
      case T_BOOL:
        output.append(value.payload.boolean ? "true'\n" : "false'\n");
        break;
    }
    return true;
  });
  output.append("==== END DIFF EXPLAIN ====");
}

}  // namespace Velk

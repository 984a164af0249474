// The INI form of a registry tree: "name:KEYWORD=text" lines under
// "[path]" section lines, with the caller's line end and the tilde as the
// escape character; read back from a data source or a memory store.
#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "io/byte_io.h"
#include "io/data_object.h"
#include "registry/reg_text_value.h"
#include "string/error_message.h"

namespace Velk {

namespace IMPL {

// The bytes of an import: a data source (one byte per Read; a Read that
// gives nothing is the end, whatever IsEof said) or a memory store, and
// the bytes of a broken line-end match waiting to be looked at again.
struct reg_ini_input {
  TDataSource* source = nullptr;
  CByteIO* memory = nullptr;
  std::vector<unsigned char> again;  // a stack: the next byte last
  bool ended = false;

  bool Next(unsigned char& byte) {
    if (!again.empty()) {
      byte = again.back();
      again.pop_back();
      return true;
    }
    if (ended) return false;
    if (memory) {
      const byteEx& buffer = *memory->buffer;
      if (memory->position >= buffer.length()) return End();
      byte = buffer.data()[memory->position++];
      return true;
    }
    if (source->IsEof()) return End();
    if (source->Read(&byte, 1) != 1) return End();
    return true;
  }
  bool End() {
    ended = true;
    return false;
  }

  // In memory, with nothing to look at again: the bytes from the position
  // up to the first of the three stop bytes or the end of the buffer, left
  // unread (Take reads them). Empty otherwise.
  std::pair<const unsigned char*, std::size_t> Run(unsigned char a, unsigned char b, unsigned char c) const noexcept {
    if (!memory || !again.empty() || ended) return {nullptr, 0};
    const byteEx& buffer = *memory->buffer;
    if (memory->position >= buffer.length()) return {nullptr, 0};
    const unsigned char* const from = buffer.data() + memory->position;
    const unsigned char* const stop = buffer.data() + buffer.length();
    const unsigned char* p = from;
    while (p != stop && *p != a && *p != b && *p != c) ++p;
    return {from, static_cast<std::size_t>(p - from)};
  }
  void Take(std::size_t n) noexcept { memory->position += n; }
};

}  // namespace IMPL

namespace {

using IMPL::reg_ini_input;
using IMPL::reg_utf8;

constexpr char ini_marker = reg_ini_escape_marker;
// The longest token an import keeps: the quota of a new key, unless a test
// lowered it.
std::atomic<std::size_t> ini_token_limit{static_cast<std::size_t>(reg_new_quota)};

enum ini_result : int { ini_end = 0, ini_delimiter = 1, ini_line_end = 2 };

// What a token read does with the bytes that are not the line end.
enum class ini_mode : unsigned char {
  line,   // store them (escapes resolved) up to the line end
  field,  // the same, ending also at an unescaped delimiter
  skip,   // pass them over up to the line end, escapes not looked at
};

[[noreturn]] void ThrowTooLong() {
  CErrorMessage("CFakeRegistry::ImportIni", "too long token").Throw<utilExp>(2);
}

// One token. The line end is matched before escapes are looked at; when a
// byte breaks a partial match, the first matched byte counts as data and
// the other matched bytes and the breaking byte are looked at again, so no
// byte is lost and a line end right after a stray first byte still ends
// the line.
int ReadToken(reg_ini_input& in, std::string& out, ini_mode mode, char delimiter, const stringEx& line_end,
              bool* mark) {
  if (mode == ini_mode::field) {
    out.clear();
    if (mark) *mark = false;
  }
  const std::size_t end_length = line_end.length();
  const unsigned char* end = reinterpret_cast<const unsigned char*>(line_end.data());
  const std::size_t limit = ini_token_limit.load(std::memory_order_relaxed);
  std::size_t matched = 0;
  bool escape = false;
  // Bytes that neither the line end, the escape marker nor the delimiter
  // may take: stored (or passed over) in one piece, as one by one.
  const unsigned char stop_delimiter = mode == ini_mode::field ? static_cast<unsigned char>(delimiter) : end[0];
  for (;;) {
    if (matched == 0 && !escape) {
      const auto [run, n] = in.Run(end[0], static_cast<unsigned char>(ini_marker), stop_delimiter);
      if (n != 0) {
        if (mode == ini_mode::skip) {
          in.Take(n);
        } else {
          const std::size_t room = limit - std::min(out.size(), limit);
          if (n > room) {
            // Stored up to the limit; the byte after them is read and refused.
            out.append(reinterpret_cast<const char*>(run), room);
            in.Take(room + 1);
            ThrowTooLong();
          }
          out.append(reinterpret_cast<const char*>(run), n);
          in.Take(n);
        }
      }
    }
    unsigned char byte;
    const bool got = in.Next(byte);
    if (!got && matched == 0) {
      if (mode == ini_mode::field) return out.empty() ? ini_end : ini_line_end;
      return ini_end;
    }
    if (got && byte == end[matched]) {
      if (++matched == end_length) return ini_line_end;
      continue;
    }
    if (matched != 0) {
      // Broken by a byte or by the end of the data.
      if (got) in.again.push_back(byte);
      for (std::size_t i = matched - 1; i >= 1; --i) in.again.push_back(end[i]);
      byte = end[0];
      matched = 0;
    }
    if (mode == ini_mode::skip) continue;
    if (escape) {
      escape = false;
      byte = byte == 'n' ? '\n' : byte == 'r' ? '\r' : byte;
    } else if (byte == static_cast<unsigned char>(ini_marker)) {
      escape = true;
      if (mark && out.empty()) *mark = true;
      continue;
    } else if (mode == ini_mode::field && byte == static_cast<unsigned char>(delimiter)) {
      return ini_delimiter;
    }
    if (out.size() >= limit) ThrowTooLong();
    out.push_back(static_cast<char>(byte));
  }
}

stringEx View(const std::string& text) { return stringEx::view(text.data(), text.size()); }

// The lines of one export, built in one line buffer.
struct ini_lines {
  TDataSink& sink;
  const stringEx& line_end;
  stringEx& line;
  stringEx& scratch;
  reg_utf8& utf8;
  bool started = false;

  void Write() {
    started = true;
    const std::size_t written = WriteAll(sink, line.data(), line.length());
    if (written == line.length()) return;
    CErrorMessage("CFakeRegistry::ExportIni", "short write to the data sink")
        .Detail("expected size", line.length())
        .Detail("written", written)
        .Throw<utilExp>(6);
  }
  // Escaped in the process encoding, then converted.
  void AppendEscaped(const stringEx& text, const escape_pair<char>* table) {
    scratch.clear();
    text.escape_append_to(scratch, ini_marker, table, true);
    utf8.AppendUtf8(line, scratch);
  }
  void AppendPathName(stringEx& path, const stringEx& name) {
    const auto& INI_VALUE_ESCAPES = RegistryTables().ini_string_escapes;
    name.escape_append_to(path, ini_marker, INI_VALUE_ESCAPES.data(), true);
  }
  void Key(const stringEx& path) {
    line.clear();
    line.append(line_end);
    line.push_back('[');
    utf8.AppendUtf8(line, path);
    line.push_back(']');
    line.append(line_end);
    Write();
  }
  void Value(const stringEx& name, const stringEx& keyword, const REG_VALUE& value) {
    const REG_TABLES& tables = RegistryTables();
    const auto& INI_NAME_ESCAPES = tables.ini_name_escapes;
    const auto& INI_VALUE_ESCAPES = tables.ini_string_escapes;
    const auto& INI_SET_ESCAPES = tables.ini_set_escapes;
    line.clear();
    if (name.starts_with_any_of(stringEx::view("#;[", 3))) line.push_back(ini_marker);
    AppendEscaped(name, INI_NAME_ESCAPES.data());
    // The import takes a byte-order mark off the front of the first line:
    // a first name that starts with one gets one more in front.
    if (!started && line.starts_with(stringEx::utf8_bom())) line.insert(0, stringEx::utf8_bom());
    line.push_back(':');
    line.append(keyword);
    switch (value.type) {
      case T_STRING:
      case T_EXP_STR:
        line.push_back('=');
        AppendEscaped(value.Text(), INI_VALUE_ESCAPES.data());
        break;
      case T_STRING_SET: {
        reg_string_list members;
        CFakeRegistry::_UnpackStringSet(value.Bytes(), members);
        // An empty set has no '=': "name:STRING_SET=" reads back as one
        // empty string.
        if (members.empty()) break;
        line.push_back('=');
        for (std::size_t i = 0; i < members.size(); ++i) {
          if (i != 0) line.push_back('|');
          AppendEscaped(members[i], INI_SET_ESCAPES.data());
        }
        break;
      }
      default:
        line.push_back('=');
        IMPL::SetRegValueText(value, scratch, utf8);
        line.append(scratch);
    }
    line.append(line_end);
    Write();
  }
};

class ini_import {
 public:
  ini_import(CFakeRegistry& root, reg_ini_input& in, bool recursive, bool overwrite, const stringEx& line_end,
             reg_utf8& utf8)
      : root_(root), in_(in), recursive_(recursive), overwrite_(overwrite), line_end_(line_end), utf8_(utf8) {}

  void Run() {
    CFakeRegistry* current = &root_;
    bool first_line = true;
    for (;;) {
      bool mark = false;
      const int first = ReadToken(in_, token_, ini_mode::field, ':', line_end_, &mark);
      if (first == ini_end) return;
      if (first_line) {
        first_line = false;
        if (token_.size() >= 3 && token_.compare(0, 3, "\xEF\xBB\xBF") == 0) token_.erase(0, 3);
      }
      if (!mark && !token_.empty()) {
        const char c = token_[0];
        if (c == '#' || c == ';') {
          if (first == ini_delimiter) ReadToken(in_, skipped_, ini_mode::skip, 0, line_end_, nullptr);
          continue;
        }
        if (c == '[') {
          if (first == ini_delimiter) {
            token_.push_back(':');
            ReadToken(in_, token_, ini_mode::line, 0, line_end_, nullptr);
          }
          if (token_.size() >= 2 && token_.back() == ']') {
            stringEx path;
            utf8_.FromUtf8(path, stringEx(token_.data() + 1, token_.size() - 2));
            if (path.length() == 0) {
              current = &root_;
            } else {
              if (!recursive_) return;
              IMPL::CheckImportPathDepth("ImportIni", path);
              key_ = root_.GainSubkey(path);
              current = &key_;
            }
          }
          continue;
        }
      }
      if (first != ini_delimiter) continue;
      if (!Value(*current)) return;
    }
  }

 private:
  // One value line after its name; false when the import ends.
  bool Value(CFakeRegistry& key) {
    stringEx name;
    utf8_.FromUtf8(name, stringEx(token_.data(), token_.size()));
    const int ended_by = ReadToken(in_, keyword_, ini_mode::field, '=', line_end_, nullptr);
    if (ended_by == ini_end) {
      if (overwrite_ || !key.IsValueExist(name)) key.WriteValue(name, stringEx(), false);
      return false;
    }
    std::int32_t type = keyword_.empty() ? T_STRING : IMPL::FindRegKeyword(View(keyword_));
    if (type == IMPL::reg_key_keyword) type = -1;
    const bool store = type > 0 && (overwrite_ || !key.IsValueExist(name));
    if (!store) {
      if (ended_by == ini_delimiter) ReadToken(in_, skipped_, ini_mode::skip, 0, line_end_, nullptr);
      return true;
    }
    const bool has_text = ended_by == ini_delimiter;
    if (type == T_STRING_SET) {
      members_.clear();
      if (has_text) {
        int result;
        do {
          result = ReadToken(in_, text_, ini_mode::field, '|', line_end_, nullptr);
          members_.emplace_back();
          utf8_.FromUtf8(members_.back(), stringEx(text_.data(), text_.size()));
        } while (result == ini_delimiter);
      }
      key.WriteValue(name, members_);
      return true;
    }
    text_.clear();
    if (has_text) ReadToken(in_, text_, ini_mode::line, 0, line_end_, nullptr);
    IMPL::StoreRegValueText(key, name, type, View(text_), false, utf8_);
    return true;
  }

  CFakeRegistry& root_;
  reg_ini_input& in_;
  bool recursive_;
  bool overwrite_;
  const stringEx& line_end_;
  reg_utf8& utf8_;
  CFakeRegistry key_;
  std::string token_, keyword_, text_, skipped_;
  reg_string_list members_;
};

void RunIniImport(CFakeRegistry& root, reg_ini_input& in, bool recursive, bool overwrite, const stringEx& line_end) {
  IMPL::reg_scope scope(root, "ImportIni", IMPL::reg_scope::need::write);
  if (line_end.length() == 0) return;
  IMPL::RunTextForm("ImportIni", "failed import from ini", 19, [&] {
    wstringEx scratch;
    reg_utf8 utf8(scratch);
    ini_import import(root, in, recursive, overwrite, line_end, utf8);
    import.Run();
  });
}

int ReadIniToken(reg_ini_input& in, stringEx& out, ini_mode mode, char delimiter, const stringEx& line_end,
                 bool* mark) {
  if (line_end.length() == 0) {
    if (mode == ini_mode::field) {
      out.clear();
      if (mark) *mark = false;
    }
    return ini_end;
  }
  std::string token;
  const int result = ReadToken(in, token, mode, delimiter, line_end, mark);
  if (mode == ini_mode::field) out.clear();
  out.append(token.data(), token.size());
  // Bytes read beyond the token go back to a memory store.
  if (in.memory) in.memory->position -= in.again.size();
  return result;
}

}  // namespace

std::size_t IMPL::SetIniTokenLimit(std::size_t limit) noexcept {
  return ini_token_limit.exchange(limit, std::memory_order_relaxed);
}

void CFakeRegistry::_ExportIniKey(const CFakeRegistry& handle, TDataSink& sink, const stringEx& line_end,
                                  bool recursive, stringEx& line, stringEx& scratch, wstringEx& wide,
                                  const stringEx& path) {
  if (line_end.length() == 0) return;
  IMPL::reg_scope scope(handle, "ExportIni");
  reg_utf8 utf8(wide);
  ini_lines lines{sink, line_end, line, scratch, utf8};
  IMPL::WalkRegExport(handle, scope.Body(), recursive, "ExportIni", path, lines);
}

void CFakeRegistry::ExportIni(TDataSink& sink, bool recursive, const stringEx& line_end) const {
  IMPL::reg_scope scope(*this, "ExportIni");
  IMPL::RunTextForm("ExportIni", "failed export to ini", 18, [&] {
    stringEx line, scratch;
    wstringEx wide;
    _ExportIniKey(*this, sink, line_end, recursive, line, scratch, wide, stringEx());
  });
}

void CFakeRegistry::ImportIni(TDataSource& source, bool recursive, bool overwrite, const stringEx& line_end) {
  reg_ini_input in;
  in.source = &source;
  RunIniImport(*this, in, recursive, overwrite, line_end);
}

void CFakeRegistry::ImportIni(CByteIO& store, bool recursive, bool overwrite, const stringEx& line_end) {
  reg_ini_input in;
  in.memory = &store;
  RunIniImport(*this, in, recursive, overwrite, line_end);
}

int CFakeRegistry::_ReadIniToken(stringEx& out, TDataSource& input, const stringEx& line_end) {
  reg_ini_input in;
  in.source = &input;
  return ReadIniToken(in, out, ini_mode::line, 0, line_end, nullptr);
}

int CFakeRegistry::_ReadIniToken(stringEx& out, CByteIO& input, const stringEx& line_end) {
  reg_ini_input in;
  in.memory = &input;
  return ReadIniToken(in, out, ini_mode::line, 0, line_end, nullptr);
}

int CFakeRegistry::_ReadIniToken(stringEx& out, TDataSource& input, char delimiter, const stringEx& line_end,
                                 bool* mark) {
  reg_ini_input in;
  in.source = &input;
  return ReadIniToken(in, out, ini_mode::field, delimiter, line_end, mark);
}

int CFakeRegistry::_ReadIniToken(stringEx& out, CByteIO& input, char delimiter, const stringEx& line_end,
                                 bool* mark) {
  reg_ini_input in;
  in.memory = &input;
  return ReadIniToken(in, out, ini_mode::field, delimiter, line_end, mark);
}

}  // namespace Velk

// The XML form of a registry tree: "<CConfig>", one flat key element per
// key with its full path, value elements inside, "</CConfig>". The import
// is a scanner for those marks, not an XML parser: it stops quietly where
// a mark it waits for is missing.
#include <cstring>

#include "io/data_object.h"
#include "registry/reg_text_value.h"
#include "string/error_message.h"

namespace Velk {

namespace {

using IMPL::reg_utf8;

constexpr char xml_open[] = "<CConfig>";
constexpr char xml_close[] = "</CConfig>";
constexpr char key_close[] = "</key>";

// Every byte reaches the sink or the export fails: a sink that stops
// taking them would leave a cut document behind a success.
void WriteWhole(TDataSink& sink, const char* data, std::size_t n) {
  const std::size_t written = WriteAll(sink, data, n);
  if (written == n) return;
  CErrorMessage("CFakeRegistry::ExportXml", "short write to the data sink")
      .Detail("expected size", n)
      .Detail("written", written)
      .Throw<utilExp>(6);
}

struct xml_pieces {
  TDataSink& sink;
  reg_utf8& utf8;
  stringEx piece;
  stringEx converted;
  bool key_open = false;

  void Write(const stringEx& text) { WriteWhole(sink, text.data(), text.length()); }
  void AppendEscaped(const stringEx& text) {
    if (text.length() == 0) return;
    utf8.ToUtf8(converted, text);
    converted.xml_escape_append_to(piece);
  }
  void Key(const stringEx& path) {
    if (key_open) WriteWhole(sink, key_close, sizeof key_close - 1);
    piece.clear();
    piece.append("<key path=\"");
    AppendEscaped(path);
    piece.append("\">");
    Write(piece);
    key_open = true;
  }
  void Value(const stringEx& name, const stringEx& keyword, const REG_VALUE& value) {
    piece.clear();
    piece.append("<value name=\"");
    AppendEscaped(name);
    piece.append("\" type=\"");
    piece.append(keyword);
    piece.append("\">");
    switch (value.type) {
      case T_STRING:
      case T_EXP_STR:
        AppendEscaped(value.Text());
        break;
      case T_STRING_SET: {
        reg_string_list members;
        CFakeRegistry::_UnpackStringSet(value.Bytes(), members);
        for (const stringEx& member : members) {
          piece.append("<string>");
          AppendEscaped(member);
          piece.append("</string>");
        }
        break;
      }
      default:
        IMPL::SetRegValueText(value, converted, utf8);
        piece.append(converted);
    }
    piece.append("</value>");
    Write(piece);
  }
};

// The scanner's text: a position moving over the caller's bytes.
class xml_scan {
 public:
  explicit xml_scan(const stringEx& text) : data_(text.data()), size_(text.length()) {}

  bool AtEnd() const noexcept { return pos_ >= size_; }
  std::size_t Pos() const noexcept { return pos_; }
  void MoveTo(std::size_t pos) noexcept { pos_ = pos; }
  // The next occurrence of c at or after the position, or npos.
  std::size_t Find(char c) const noexcept { return FindFrom(pos_, c); }
  std::size_t FindFrom(std::size_t from, char c) const noexcept {
    if (from >= size_) return npos;
    const void* hit = std::memchr(data_ + from, c, size_ - from);
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - data_) : npos;
  }
  // The first of two characters at or after the position.
  std::size_t FindEither(char a, char b, char& found) const noexcept {
    for (std::size_t i = pos_; i < size_; ++i)
      if (data_[i] == a || data_[i] == b) {
        found = data_[i];
        return i;
      }
    return npos;
  }
  bool At(const char* word, std::size_t n) const noexcept {
    return size_ - pos_ >= n && std::memcmp(data_ + pos_, word, n) == 0;
  }
  bool Before(std::size_t at, const char* word, std::size_t n) const noexcept {
    return at >= n && std::memcmp(data_ + at - n, word, n) == 0;
  }
  stringEx View(std::size_t from, std::size_t to) const noexcept {
    return to > from ? stringEx::view(data_ + from, to - from) : stringEx();
  }

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

 private:
  const char* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

class xml_import {
 public:
  xml_import(CFakeRegistry& root, const stringEx& text, bool recursive, bool overwrite, reg_utf8& utf8)
      : root_(root), scan_(text), recursive_(recursive), overwrite_(overwrite), utf8_(utf8), current_(&root) {}

  void Run() {
    for (;;) {
      if (!FindKeyElement()) return;
      if (!ReadValues()) return;
    }
  }

 private:
  // The restored, converted form of an escaped UTF-8 text.
  void Restore(stringEx& out, const stringEx& text) {
    restored_.clear();
    text.xml_restore_append_to(restored_);
    utf8_.FromUtf8(out, restored_);
    if (out.data() == restored_.data()) restored_ = stringEx();  // out keeps the buffer
  }

  // Steps 1-5: false when the import ends.
  bool FindKeyElement() {
    for (;;) {
      const std::size_t lt = scan_.Find('<');
      if (lt == xml_scan::npos) return false;
      scan_.MoveTo(lt + 1);
      if (scan_.AtEnd()) return false;
      if (scan_.At("key", 3)) break;
    }
    scan_.MoveTo(scan_.Pos() + 3);
    const std::size_t open = scan_.Find('"');
    if (open == xml_scan::npos) return false;
    scan_.MoveTo(open + 1);
    if (scan_.AtEnd()) return false;
    const std::size_t close = scan_.Find('"');
    if (close == xml_scan::npos) return false;
    stringEx path;
    Restore(path, scan_.View(open + 1, close));
    scan_.MoveTo(close + 1);
    if (scan_.AtEnd()) return false;
    if (path.length() == 0) {
      // Also after a subkey's element: the import's own key again.
      current_ = &root_;
      return true;
    }
    if (!recursive_) return false;
    IMPL::CheckImportPathDepth("ImportXml", path);
    key_ = root_.GainSubkey(path);
    current_ = &key_;
    return true;
  }

  // Steps 6-14: false when the import ends, true at a mark that is no
  // value element (the search for a key element goes on from there).
  bool ReadValues() {
    for (;;) {
      if (scan_.AtEnd()) return false;
      const std::size_t lt = scan_.Find('<');
      if (lt == xml_scan::npos) return false;
      scan_.MoveTo(lt + 1);
      if (scan_.AtEnd()) return false;
      if (!scan_.At("value", 5)) return true;
      scan_.MoveTo(scan_.Pos() + 5);
      int result = ReadValueElement();
      if (result < 0) return false;
      if (scan_.AtEnd()) return false;
    }
  }

  // One value element from its attributes on: -1 when the import ends.
  int ReadValueElement() {
    // The attributes, up to the element's '>': a quoted text is one unit,
    // so a '>' inside it does not end the element.
    bool has_name = false;
    stringEx name_text, type;
    for (;;) {
      char found = 0;
      const std::size_t at = scan_.FindEither('"', '>', found);
      if (at == xml_scan::npos) return -1;
      if (found == '>') {
        scan_.MoveTo(at);
        break;
      }
      scan_.MoveTo(at + 1);
      if (scan_.AtEnd()) return -1;
      const std::size_t close = scan_.Find('"');
      if (close == xml_scan::npos) return -1;
      if (scan_.Before(at, "name=", 5)) {
        name_text = scan_.View(at + 1, close);
        has_name = true;
      } else if (scan_.Before(at, "type=", 5)) {
        type = scan_.View(at + 1, close);
      }
      scan_.MoveTo(close + 1);
      if (scan_.AtEnd()) return -1;
    }
    // Step 11: the value text.
    const std::size_t gt = scan_.Find('>');
    if (gt == xml_scan::npos) return -1;
    scan_.MoveTo(gt + 1);
    if (scan_.AtEnd()) return -1;
    const std::size_t lt = scan_.Find('<');
    if (lt == xml_scan::npos) return -1;
    const stringEx text = scan_.View(gt + 1, lt);
    scan_.MoveTo(lt + 1);
    if (scan_.AtEnd()) return -1;

    // An element without a name or a type is passed over.
    if (!has_name || type.length() == 0) return 0;
    const std::int32_t code = IMPL::FindRegKeyword(type);
    if (code < 0 || code == IMPL::reg_key_keyword) return 0;
    stringEx name;
    Restore(name, name_text);
    const bool keep = !overwrite_ && current_->IsValueExist(name);
    if (code == T_STRING_SET) return ReadStringSet(name, keep);
    if (keep) return 0;
    if (code == T_STRING || code == T_EXP_STR) {
      stringEx value;
      Restore(value, text);
      current_->WriteValue(name, value, code == T_EXP_STR);
    } else {
      IMPL::StoreRegValueText(*current_, name, code, text, false, utf8_);
    }
    return 0;
  }

  // S1-S3.
  int ReadStringSet(const stringEx& name, bool keep) {
    members_.clear();
    for (;;) {
      if (scan_.AtEnd()) return -1;
      const std::size_t gt = scan_.Find('>');
      if (gt == xml_scan::npos) return -1;
      scan_.MoveTo(gt + 1);
      if (scan_.AtEnd()) return -1;
      if (!scan_.Before(gt, "<string", 7)) break;
      const std::size_t lt = scan_.Find('<');
      if (lt == xml_scan::npos) return -1;
      const stringEx text = scan_.View(gt + 1, lt);
      scan_.MoveTo(lt + 1);
      if (scan_.AtEnd()) return -1;
      const std::size_t end = scan_.Find('>');
      if (end == xml_scan::npos) return -1;
      scan_.MoveTo(end + 1);
      if (scan_.AtEnd()) return -1;
      if (!keep) {
        members_.emplace_back();
        Restore(members_.back(), text);
      }
    }
    if (!keep) current_->WriteValue(name, members_);
    return 0;
  }

  CFakeRegistry& root_;
  xml_scan scan_;
  bool recursive_;
  bool overwrite_;
  reg_utf8& utf8_;
  CFakeRegistry key_;
  CFakeRegistry* current_;
  stringEx restored_;
  reg_string_list members_;
};

}  // namespace

void CFakeRegistry::ExportXml(TDataSink& sink, bool recursive) const {
  IMPL::reg_scope scope(*this, "ExportXml");
  IMPL::RunTextForm("ExportXml", "failed export to xml data", 18, [&] {
    wstringEx scratch;
    reg_utf8 utf8(scratch);
    xml_pieces pieces{sink, utf8, {}, {}};
    WriteWhole(sink, xml_open, sizeof xml_open - 1);
    pieces.Key(stringEx());
    IMPL::WalkRegExport(*this, scope.Body(), recursive, "ExportXml", stringEx(), pieces);
    WriteWhole(sink, key_close, sizeof key_close - 1);
    WriteWhole(sink, xml_close, sizeof xml_close - 1);
  });
}

void CFakeRegistry::ImportXml(const stringEx& text, bool recursive, bool overwrite) {
  IMPL::reg_scope scope(*this, "ImportXml", IMPL::reg_scope::need::write);
  IMPL::RunTextForm("ImportXml", "failed import from xml data", 19, [&] {
    wstringEx scratch;
    reg_utf8 utf8(scratch);
    xml_import import(*this, text, recursive, overwrite, utf8);
    import.Run();
  });
}

}  // namespace Velk

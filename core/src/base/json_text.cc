#include "base/json_text.h"

#include <bit>
#include <cassert>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace pelmar::core {
namespace {

// Deep enough for every document the program reads, shallow enough that nothing that
// walks a parsed value recursively can run out of stack.
constexpr std::size_t kMaxDepth = 128;

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// " at line L column C" for the position just past `consumed` bytes.
std::string position_text(std::string_view text, std::size_t consumed) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(consumed - line_start);
}

// The parser reports no positions with its events; it reads the input through this
// iterator, which counts the bytes taken so far.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, std::size_t* consumed) : at_(at), consumed_(consumed) {}

  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    ++*consumed_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  std::size_t* consumed_;
};

// The parser's syntax error in the reader's own words. Its messages look like
// "... syntax error while parsing <context> - <detail>", where a detail holding
// "; last read:" comes from the lexer (bad string, bad number) and is kept as it is.
std::string syntax_message(const nlohmann::detail::exception& ex) {
  if (ex.id == 406) return "number out of range";
  const std::string_view what = ex.what();
  constexpr std::string_view kLead = "syntax error while parsing ";
  const std::size_t lead = what.find(kLead);
  if (lead == std::string_view::npos) return std::string(what);
  const std::string_view rest = what.substr(lead + kLead.size());
  const std::size_t dash = rest.find(" - ");
  const std::string_view context = rest.substr(0, dash);
  if (dash != std::string_view::npos) {
    const std::string_view detail = rest.substr(dash + 3);
    const std::size_t last_read = detail.find("; last read:");
    if (last_read != std::string_view::npos && detail.substr(0, last_read) != "invalid literal") {
      return std::string(detail.substr(0, last_read));
    }
  }
  if (context == "value") return "expected value";
  if (context == "object key") return "key must be a string";
  if (context == "object separator") return "expected `:`";
  if (context == "object") return "expected `,` or `}`";
  if (context == "array") return "expected `,` or `]`";
  return std::string(rest);
}

// Builds a DOM from tokens; the last of repeated keys wins. Iterative, so depth costs
// no stack.
class JsonBuilder {
 public:
  void token(const JsonToken& token, std::size_t /*end*/ = 0) {
    switch (token.kind) {
      case JsonTokenKind::Key:
        key_.assign(token.text);
        return;
      case JsonTokenKind::EndObject:
      case JsonTokenKind::EndArray:
        open_.pop_back();
        return;
      default:
        break;
    }
    Json& slot = place();
    switch (token.kind) {
      case JsonTokenKind::BeginObject:
        slot = Json::object();
        open_.push_back(&slot);
        return;
      case JsonTokenKind::BeginArray:
        slot = Json::array();
        open_.push_back(&slot);
        return;
      case JsonTokenKind::String:
        slot = std::string(token.text);
        return;
      case JsonTokenKind::Unsigned:
        slot = token.unsigned_value;
        return;
      case JsonTokenKind::Negative:
        slot = token.negative_value;
        return;
      case JsonTokenKind::Float:
        slot = token.float_value;
        return;
      case JsonTokenKind::Bool:
        slot = token.bool_value;
        return;
      default:
        slot = nullptr;
        return;
    }
  }

  bool complete() const { return started_ && open_.empty(); }
  Json take() { return std::move(root_); }

 private:
  Json& place() {
    if (open_.empty()) {
      started_ = true;
      return root_;
    }
    Json& parent = *open_.back();
    if (parent.is_object()) return parent[key_];
    parent.push_back(nullptr);
    return parent.back();
  }

  Json root_;
  std::vector<Json*> open_;  // stable: only the innermost open container grows
  std::string key_;
  bool started_ = false;
};

// A token kept for reading later; its text lives in the recorder's arena and its
// number is stored as bits whatever its kind.
struct StoredToken {
  JsonTokenKind kind;
  bool bool_value;
  std::size_t end;  // bytes of the text up to the token's last byte
  std::size_t text_begin;
  std::size_t text_size;
  std::uint64_t number_bits;
};

class TokenRecorder {
 public:
  void token(const JsonToken& token, std::size_t end) {
    std::uint64_t bits = token.unsigned_value;
    if (token.kind == JsonTokenKind::Negative)
      bits = std::bit_cast<std::uint64_t>(token.negative_value);
    if (token.kind == JsonTokenKind::Float) bits = std::bit_cast<std::uint64_t>(token.float_value);
    tokens_.push_back({token.kind, token.bool_value, end, arena_.size(), token.text.size(), bits});
    arena_.append(token.text);
  }

  std::size_t size() const { return tokens_.size(); }
  std::size_t end(std::size_t index) const { return tokens_[index].end; }
  JsonTokenKind kind(std::size_t index) const { return tokens_[index].kind; }

  JsonToken view(std::size_t index) const {
    const StoredToken& stored = tokens_[index];
    JsonToken token;
    token.kind = stored.kind;
    token.text = std::string_view(arena_).substr(stored.text_begin, stored.text_size);
    token.bool_value = stored.bool_value;
    switch (stored.kind) {
      case JsonTokenKind::Unsigned:
        token.unsigned_value = stored.number_bits;
        break;
      case JsonTokenKind::Negative:
        token.negative_value = std::bit_cast<std::int64_t>(stored.number_bits);
        break;
      case JsonTokenKind::Float:
        token.float_value = std::bit_cast<double>(stored.number_bits);
        break;
      default:
        break;
    }
    return token;
  }

 private:
  std::vector<StoredToken> tokens_;
  std::string arena_;
};

// Takes the parser's events, checks depth and turns failures into messages with
// positions, and hands each event to the sink as a token with its end position.
template <class Sink>
class StrictSax {
 public:
  StrictSax(std::string_view text, const std::size_t& consumed, Sink& sink, std::size_t max_values)
      : text_(text), consumed_(consumed), sink_(sink), max_values_(max_values) {}

  bool null() { return counted(JsonToken::plain(JsonTokenKind::Null), consumed_); }
  bool boolean(bool value) { return counted(JsonToken::boolean(value), consumed_); }
  bool number_integer(std::int64_t value) {
    return counted(JsonToken::signed_integer(value), number_end());
  }
  bool number_unsigned(std::uint64_t value) {
    return counted(JsonToken::unsigned_integer(value), number_end());
  }
  bool number_float(double value, const std::string& written) {
    return counted(JsonToken::floating(value, written), number_end());
  }
  bool string(std::string& value) {
    return counted(JsonToken::textual(JsonTokenKind::String, value), consumed_);
  }
  bool binary(Json::binary_t& /*value*/) { return false; }  // JSON text has none
  bool key(std::string& value) {
    sink_.token(JsonToken::textual(JsonTokenKind::Key, value), consumed_);
    return true;
  }
  bool start_object(std::size_t /*size*/) { return open(JsonTokenKind::BeginObject); }
  bool end_object() { return close(JsonTokenKind::EndObject); }
  bool start_array(std::size_t /*size*/) { return open(JsonTokenKind::BeginArray); }
  bool end_array() { return close(JsonTokenKind::EndArray); }

  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) {
    if (complete_end_) {
      std::size_t at = *complete_end_;
      while (at < text_.size() && is_json_space(text_[at])) ++at;
      error_ = "trailing characters" + position_text(text_, at + 1);
    } else if (position > text_.size()) {  // the parser read past the last byte
      error_ = "EOF while parsing " + open_thing(ex) + position_text(text_, text_.size());
    } else {
      error_ = syntax_message(ex) + position_text(text_, position);
    }
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // A number is seen only after the byte that ends it was read, unless the text ended.
  // That byte is a digit only after a lone leading zero ("00", "-01"), which the parser
  // refuses next; reading it as part of the number would put the number's end past the
  // text when the zero's digit is the last byte.
  std::size_t number_end() const {
    if (consumed_ < text_.size()) return consumed_ - 1;
    // The number's bytes were all read, so the text is not empty.
    if (!is_digit(text_.back()) || ends_after_lone_zero()) return consumed_ - 1;
    return consumed_;
  }

  // Whether the text's last byte is a digit that follows a number "0" or "-0".
  bool ends_after_lone_zero() const {
    const auto is_number_byte = [](char c) {
      return is_digit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
    };
    if (text_.size() < 2) return false;
    std::size_t zero = text_.size() - 2;  // the byte before the last one
    if (text_[zero] != '0') return false;
    if (zero > 0 && text_[zero - 1] == '-') --zero;
    return zero == 0 || !is_number_byte(text_[zero - 1]);
  }

  // Counts one more value; false, with the error set, past the ceiling.
  bool count_value() {
    if (values_ == max_values_) {
      error_ = "more than " + std::to_string(max_values_) + " JSON values" +
               position_text(text_, consumed_);
      return false;
    }
    ++values_;
    return true;
  }

  bool counted(const JsonToken& token, std::size_t end) {
    return count_value() && scalar(token, end);
  }

  bool scalar(const JsonToken& token, std::size_t end) {
    sink_.token(token, end);
    if (open_.empty()) complete_end_ = end;
    return true;
  }

  bool open(JsonTokenKind kind) {
    if (!count_value()) return false;
    if (open_.size() == kMaxDepth) {
      error_ = "recursion limit exceeded" + position_text(text_, consumed_);
      return false;
    }
    open_.push_back(kind);
    sink_.token(JsonToken::plain(kind), consumed_);
    return true;
  }

  bool close(JsonTokenKind kind) {
    open_.pop_back();
    return scalar(JsonToken::plain(kind), consumed_);
  }

  std::string open_thing(const nlohmann::detail::exception& ex) const {
    if (std::string_view(ex.what()).find("invalid string") != std::string_view::npos) {
      return "a string";
    }
    if (open_.empty()) return "a value";
    return open_.back() == JsonTokenKind::BeginObject ? "an object" : "a list";
  }

  std::string_view text_;
  const std::size_t& consumed_;
  Sink& sink_;
  const std::size_t max_values_;
  std::size_t values_ = 0;
  std::vector<JsonTokenKind> open_;
  std::optional<std::size_t> complete_end_;  // set once the top-level value is complete
  std::string error_;
};

template <class Sink>
Status run_parser(std::string_view text, Sink& sink, std::size_t max_values) {
  std::size_t consumed = 0;
  StrictSax<Sink> sax(text, consumed, sink, max_values);
  const char* begin = text.data();
  const bool ok = Json::sax_parse(CountingIterator(begin, &consumed),
                                  CountingIterator(begin + text.size(), &consumed), &sax);
  if (!ok) return CoreError::other(sax.error());
  return ok_status();
}

// Replays recorded tokens; positions in messages are those of the last token taken.
class RecordedSource final : public JsonSource {
 public:
  RecordedSource(std::string_view text, const TokenRecorder& tokens)
      : text_(text), tokens_(tokens) {}

  JsonToken next() override {
    assert(next_ < tokens_.size());
    return tokens_.view(next_++);
  }

  void skip_rest(const JsonToken& first) override {
    std::size_t depth = opens(first.kind) ? 1 : 0;
    while (depth > 0) {
      const JsonTokenKind kind = tokens_.kind(next_++);
      if (opens(kind)) ++depth;
      if (kind == JsonTokenKind::EndObject || kind == JsonTokenKind::EndArray) --depth;
    }
  }

  Json take_rest(const JsonToken& first) override {
    JsonBuilder builder;
    builder.token(first);
    while (!builder.complete()) builder.token(next());
    return builder.take();
  }

 protected:
  std::string where() const override {
    return position_text(text_, next_ == 0 ? 0 : tokens_.end(next_ - 1));
  }

 private:
  static bool opens(JsonTokenKind kind) {
    return kind == JsonTokenKind::BeginObject || kind == JsonTokenKind::BeginArray;
  }

  std::string_view text_;
  const TokenRecorder& tokens_;
  std::size_t next_ = 0;
};

}  // namespace

Result<Json> parse_json(std::string_view text, std::size_t max_values) {
  JsonBuilder builder;
  PELMAR_CHECK(run_parser(text, builder, max_values));
  return builder.take();
}

Status read_json_text(std::string_view text, const JsonReadFn& read, std::size_t max_values) {
  TokenRecorder tokens;
  PELMAR_CHECK(run_parser(text, tokens, max_values));
  RecordedSource source(text, tokens);
  const JsonToken first = source.next();
  return read(source, first);
}

}  // namespace pelmar::core

#include "base/json_value_source.h"

#include <string>
#include <utility>
#include <vector>

namespace pelmar::core {
namespace {

// Walks a DOM depth first without recursion: one frame per open object or array.
class DomSource final : public JsonSource {
 public:
  explicit DomSource(const Json& root) : pending_(&root) {}

  JsonToken next() override {
    if (pending_ == nullptr) {
      Frame& frame = frames_.back();
      if (frame.at == frame.node->end()) {
        const bool object = frame.node->is_object();
        frames_.pop_back();
        return JsonToken::plain(object ? JsonTokenKind::EndObject : JsonTokenKind::EndArray);
      }
      pending_ = &*frame.at;
      if (frame.node->is_object()) {
        const std::string& key = frame.at.key();
        ++frame.at;
        return JsonToken::textual(JsonTokenKind::Key, key);
      }
      ++frame.at;
    }
    const Json& node = *std::exchange(pending_, nullptr);
    last_ = &node;
    switch (node.type()) {
      case Json::value_t::object:
        frames_.push_back({&node, node.begin()});
        return JsonToken::plain(JsonTokenKind::BeginObject);
      case Json::value_t::array:
        frames_.push_back({&node, node.begin()});
        return JsonToken::plain(JsonTokenKind::BeginArray);
      case Json::value_t::string:
        return JsonToken::textual(JsonTokenKind::String, node.get_ref<const std::string&>());
      case Json::value_t::boolean:
        return JsonToken::boolean(node.get<bool>());
      case Json::value_t::number_unsigned:
        return JsonToken::unsigned_integer(node.get<std::uint64_t>());
      case Json::value_t::number_integer:
        return JsonToken::signed_integer(node.get<std::int64_t>());
      case Json::value_t::number_float:
        written_ = node.dump();
        return JsonToken::floating(node.get<double>(), written_);
      default:  // null; binary and discarded never come out of a JSON text
        return JsonToken::plain(JsonTokenKind::Null);
    }
  }

  void skip_rest(const JsonToken& first) override {
    if (opens(first)) frames_.pop_back();
  }

  Json take_rest(const JsonToken& first) override {
    if (!opens(first)) return *last_;
    Json copy = *frames_.back().node;
    frames_.pop_back();
    return copy;
  }

 protected:
  std::string where() const override { return {}; }

 private:
  struct Frame {
    const Json* node;
    Json::const_iterator at;
  };

  // After next() gave the first token of a container, its frame is the innermost.
  static bool opens(const JsonToken& token) {
    return token.kind == JsonTokenKind::BeginObject || token.kind == JsonTokenKind::BeginArray;
  }

  const Json* pending_;         // the value whose first token comes next, if any
  const Json* last_ = nullptr;  // the value whose first token came last
  std::vector<Frame> frames_;
  std::string written_;  // the text of the last Float token
};

}  // namespace

Status read_json_value(const Json& value, const JsonReadFn& read) {
  DomSource source(value);
  const JsonToken first = source.next();
  return read(source, first);
}

}  // namespace pelmar::core

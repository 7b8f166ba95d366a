/*
 * Reads the text twice, first as a stream of events that only moves a depth counter and then, if
 * that pass accepted it, as a real parse that builds the value.
 */
#include "server/http/BoundedJson.h"

namespace kt::server {

using nlohmann::json;

namespace {

// Walks the text without building anything and stops at the first level too deep.
class DepthCheck : public nlohmann::json_sax<json> {
 public:
  explicit DepthCheck(size_t maxDepth) : maxDepth_(maxDepth) {}
  bool tooDeep() const { return tooDeep_; }

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool enter() {
    // The outermost container is level 1. With a limit of 2, [[1]] passes, while [[[1]]] reaches 3
    // and the false returned here ends the pass at once.
    if (++depth_ > maxDepth_) tooDeep_ = true;
    return !tooDeep_;
  }
  bool leave() {
    // The count cannot fall below zero, because the parser reports an end only for a container it
    // has seen start.
    --depth_;
    return true;
  }
  size_t maxDepth_;
  size_t depth_ = 0;
  bool tooDeep_ = false;
};

}  // namespace

std::optional<json> parseBoundedJson(std::string_view text, size_t maxDepth) {
  DepthCheck check(maxDepth);
  // Strict also refuses text left over after the value, such as {} x.
  if (!json::sax_parse(text, &check, json::input_format_t::json, /*strict=*/true) || check.tooDeep()) {
    return std::nullopt;
  }
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace kt::server

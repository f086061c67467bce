/*
 * Turns the feed text into a ChannelDocument in two passes. The first parses the JSON while a
 * callback follows the nesting on a stack of frames, because a duplicate key can no longer be seen
 * in the finished value. The second reads the fields from that value and stops at the first
 * missing or mistyped one. The second pass relies on the first having refused a document that
 * gives both a key and its alias.
 */
#include "desktop_updater/channel_metadata.hpp"

#include <fmt/format.h>

#include <set>
#include <vector>

namespace zelvo::desktop_updater {

namespace {

using framework::Json;

// Where an object sits in the document, as far as the feed's rules care.
enum class ObjectRole { Document, PlatformMap, Platform, Other };

// One open object or array during parsing; the innermost is last on the stack.
struct Frame {
  bool is_object = false;
  ObjectRole role = ObjectRole::Other;
  // The key whose value is being read; it tells a nested object its role.
  std::string last_key;
  // Field names already filled, not the keys as written, so an alias counts as the same field.
  std::set<std::string> fields;
};

// Thrown out of the parser callback and caught in parse_feed_json. It is no Json::exception, so it
// needs its own handler.
struct DuplicateField {
  std::string name;
};

// The field a key fills, or none for a key the feed does not read.
std::optional<std::string_view> field_of(ObjectRole role, std::string_view key) {
  if (role == ObjectRole::Document) {
    if (key == "notes" || key == "body") return "notes";
    if (key == "pub_date" || key == "date") return "pub_date";
    // The result may be a view of the key itself, so the key must outlive it.
    if (key == "version" || key == "platforms" || key == "pypi_version") return key;
  } else if (role == ObjectRole::Platform) {
    if (key == "url" || key == "signature") return key;
  }
  return std::nullopt;
}

// Must be called before the new frame is pushed, as it looks at the parent. In {"platforms": {"x":
// {}}} the objects become Document, PlatformMap and Platform in turn; an object inside an array is
// Other.
ObjectRole role_of_new_object(const std::vector<Frame>& frames) {
  if (frames.empty()) return ObjectRole::Document;
  const Frame& parent = frames.back();
  if (!parent.is_object) return ObjectRole::Other;
  if (parent.role == ObjectRole::Document && parent.last_key == "platforms") return ObjectRole::PlatformMap;
  if (parent.role == ObjectRole::PlatformMap) return ObjectRole::Platform;
  return ObjectRole::Other;
}

Result<Json> parse_feed_json(std::string_view text) {
  std::vector<Frame> frames;
  auto watch = [&frames](int, Json::parse_event_t event, Json& parsed) -> bool {
    switch (event) {
      case Json::parse_event_t::object_start:
        frames.push_back(Frame{true, role_of_new_object(frames), {}, {}});
        break;
      case Json::parse_event_t::array_start:
        frames.push_back(Frame{false, ObjectRole::Other, {}, {}});
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!frames.empty()) frames.pop_back();
        break;
      case Json::parse_event_t::key: {
        Frame& frame = frames.back();
        frame.last_key = parsed.get<std::string>();
        // With "notes" and then "body", both map to "notes", so the second insertion fails and
        // raises the error. Keys of the platform map have no field and may repeat, and each
        // platform object starts with an empty set.
        if (const auto field = field_of(frame.role, frame.last_key); field && !frame.fields.emplace(*field).second)
          throw DuplicateField{std::string(*field)};
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), watch);
  } catch (const DuplicateField& d) {
    return err(fmt::format("duplicate field `{}`", d.name));
  } catch (const Json::exception& e) {
    return err(e.what());
  }
}

Result<std::string> required_text(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end()) return err(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return err(framework::json_type_mismatch(*it, "a string"));
  return it->get<std::string>();
}

// A null counts as absent here, while required_text refuses it as a wrong type. Since two
// spellings of one field were refused during parsing, the order of the keys decides nothing.
Result<std::optional<std::string>> optional_text(const Json& object, std::initializer_list<std::string_view> keys) {
  for (const auto key : keys) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) continue;
    if (!it->is_string()) return err(framework::json_type_mismatch(*it, "a string"));
    return std::optional<std::string>(it->get<std::string>());
  }
  return std::optional<std::string>();
}

}  // namespace

Result<ChannelDocument> read_channel_document(std::string_view text) {
  ChannelDocument doc;
  doc.raw = ZTRY(parse_feed_json(text));
  const Json& raw = doc.raw;
  if (!raw.is_object()) return err(framework::json_type_mismatch(raw, "struct ChannelMetadata"));
  ChannelMetadata& m = doc.metadata;
  m.version = ZTRY(required_text(raw, "version"));
  m.notes = ZTRY(optional_text(raw, {"notes", "body"}));
  m.pub_date = ZTRY(optional_text(raw, {"pub_date", "date"}));
  m.pypi_version = ZTRY(optional_text(raw, {"pypi_version"}));
  const auto platforms = raw.find("platforms");
  if (platforms == raw.end()) return err("missing field `platforms`");
  if (!platforms->is_object()) return err(framework::json_type_mismatch(*platforms, "a map"));
  // Every entry must be valid, not just the one for this machine: one bad platform fails the whole
  // document. An empty map is accepted.
  for (const auto& [key, entry] : platforms->items()) {
    if (!entry.is_object()) return err(framework::json_type_mismatch(entry, "struct ChannelPlatform"));
    ChannelPlatform platform;
    platform.url = ZTRY(required_text(entry, "url"));
    platform.signature = ZTRY(required_text(entry, "signature"));
    m.platforms[key] = std::move(platform);
  }
  return doc;
}

}  // namespace zelvo::desktop_updater

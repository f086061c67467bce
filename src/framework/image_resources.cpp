/*
 * Keeps images in a map guarded by one mutex and serves them to the page through three commands.
 * The handlers take the store from the command context, read the "rid" argument, and turn an
 * unknown id into an error reply instead of an empty answer.
 */
#include "framework/image_resources.hpp"

#include <fmt/format.h>

namespace zelvo::framework {

std::uint32_t ImageResources::add(RgbaImage image) {
  auto held = std::make_shared<const RgbaImage>(std::move(image));
  std::lock_guard lock(mutex_);
  // The counter wraps: after 4294967295 comes 0, which is skipped, then 1, or the next free number
  // if 1 is still open.
  do {
    ++last_id_;
  } while (last_id_ == 0 || images_.count(last_id_) != 0);
  images_.emplace(last_id_, std::move(held));
  return last_id_;
}

std::shared_ptr<const RgbaImage> ImageResources::find(std::uint32_t rid) const {
  std::lock_guard lock(mutex_);
  auto it = images_.find(rid);
  // The caller gets a share of its own, so a close on another thread while the pixels are being
  // copied removes the map entry but does not free the image.
  return it == images_.end() ? nullptr : it->second;
}

bool ImageResources::close(std::uint32_t rid) {
  std::lock_guard lock(mutex_);
  return images_.erase(rid) != 0;
}

std::size_t ImageResources::open_count() const {
  std::lock_guard lock(mutex_);
  return images_.size();
}

namespace {

Result<std::shared_ptr<const RgbaImage>> open_image(CommandContext& ctx) {
  auto rid = ZTRY(ctx.arg<std::uint32_t>("rid"));
  auto image = ctx.state<ImageResources>()->find(rid);
  if (!image) return Error(fmt::format("Image resource {} not found", rid));
  return image;
}

CommandResult image_size(CommandContext& ctx) {
  auto image = ZTRY(open_image(ctx));
  return Json{{"width", image->width}, {"height", image->height}};
}

CommandResult image_rgba(CommandContext& ctx) {
  auto image = ZTRY(open_image(ctx));
  return ReplyValue(RawBody{image->rgba});
}

CommandResult close_resource(CommandContext& ctx) {
  auto rid = ZTRY(ctx.arg<std::uint32_t>("rid"));
  if (!ctx.state<ImageResources>()->close(rid)) return Error(fmt::format("Resource {} not found", rid));
  return Json(nullptr);
}

}  // namespace

void register_image_plugin(CommandTable& table) {
  table.add("plugin:image|size", CommandMode::Sync, image_size);
  // Off the main thread: the copy of a large image takes a while.
  table.add("plugin:image|rgba", CommandMode::Async, image_rgba);
  table.add("plugin:resources|close", CommandMode::Sync, close_resource);
}

}  // namespace zelvo::framework

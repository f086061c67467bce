#include "native_clipboard/gtk_clipboard.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <functional>
#include <future>

#include "native_clipboard/clipboard_files.hpp"
#include "native_clipboard/clipboard_image.hpp"
#include "native_clipboard/clipboard_paths.hpp"

namespace zelvo::native_clipboard {

namespace {

// One request for the main thread and its one answer. The job is owned by
// the queued source: when the source is dropped without having run (the
// main context is torn down), or the work throws, the waiting worker is
// given none instead of waiting for ever.
template <class T>
struct MainThreadJob {
  std::function<T()> work;
  std::promise<std::optional<T>> answer;
  bool answered = false;

  ~MainThreadJob() {
    if (!answered) answer.set_value(std::nullopt);
  }

  static gboolean run(gpointer data) {
    auto* job = static_cast<MainThreadJob*>(data);
    try {
      job->answer.set_value(job->work());
      job->answered = true;
    } catch (...) {
      // Answered none by the destructor.
    }
    return G_SOURCE_REMOVE;
  }
  static void destroy(gpointer data) { delete static_cast<MainThreadJob*>(data); }
};

template <class T>
std::optional<T> on_main_thread(std::function<T()> work) {
  auto* job = new MainThreadJob<T>{std::move(work), {}, false};
  auto future = job->answer.get_future();
  g_main_context_invoke_full(g_main_context_default(), G_PRIORITY_DEFAULT_IDLE, &MainThreadJob<T>::run, job,
                             &MainThreadJob<T>::destroy);
  return future.get();
}

GtkClipboard* desktop_clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

// The bytes of one target, fetched from the owner; none when it has none.
std::optional<std::string> target_contents(GtkClipboard* clipboard, const std::string& target) {
  GtkSelectionData* data = gtk_clipboard_wait_for_contents(clipboard, gdk_atom_intern(target.c_str(), FALSE));
  if (!data) return std::nullopt;
  gint length = 0;
  const guchar* bytes = gtk_selection_data_get_data_with_length(data, &length);
  std::optional<std::string> out;
  if (bytes && length >= 0) out.emplace(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
  gtk_selection_data_free(data);
  return out;
}

bool fits_limits(int width, int height) { return validate_dimensions(width, height).ok(); }

// The first copied local image file that opens, is small enough on disk and
// in pixels, and decodes. The file decoded is the one opened: a path
// swapped for a link or another file in between is not followed.
GdkPixbuf* first_local_image(const std::vector<fs::path>& paths) {
  for (const auto& path : paths) {
    const util::UniqueFd fd = open_regular_clipboard_file(path);
    if (!fd) continue;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > kClipboardPngMaxBytes)
      continue;
    const std::string opened = fmt::format("/proc/self/fd/{}", fd.get());
    int width = 0;
    int height = 0;
    if (!gdk_pixbuf_get_file_info(opened.c_str(), &width, &height) || !fits_limits(width, height)) continue;
    g_autoptr(GError) error = nullptr;
    GdkPixbuf* image = gdk_pixbuf_new_from_file(opened.c_str(), &error);
    if (!image) continue;
    if (fits_limits(gdk_pixbuf_get_width(image), gdk_pixbuf_get_height(image))) return image;
    g_object_unref(image);
  }
  return nullptr;
}

Result<std::vector<std::uint8_t>> encode_png(GdkPixbuf* image) {
  ZTRY_STATUS(validate_dimensions(gdk_pixbuf_get_width(image), gdk_pixbuf_get_height(image)));
  g_autofree gchar* buffer = nullptr;
  gsize size = 0;
  g_autoptr(GError) error = nullptr;
  if (!gdk_pixbuf_save_to_bufferv(image, &buffer, &size, "png", nullptr, nullptr, &error))
    return err(fmt::format(fmt::runtime(kImageEncodeFailed), error ? error->message : "unknown error"));
  if (size == 0 || size > kClipboardPngMaxBytes) return err(kImageEncodingEmptyOrTooLarge);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer);
  return std::vector<std::uint8_t>(bytes, bytes + size);
}

Result<framework::RgbaImage> rgba_from_pixbuf(GdkPixbuf* image) {
  if (gdk_pixbuf_get_colorspace(image) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(image) != 8)
    return err(kImageDimensionsInvalid);
  DecodedPixels pixels;
  pixels.width = gdk_pixbuf_get_width(image);
  pixels.height = gdk_pixbuf_get_height(image);
  pixels.rowstride = gdk_pixbuf_get_rowstride(image);
  pixels.channels = gdk_pixbuf_get_n_channels(image);
  pixels.data = {gdk_pixbuf_read_pixels(image), gdk_pixbuf_get_byte_length(image)};
  return rgba_image(pixels);
}

class GtkClipboardReader final : public ClipboardReader {
 public:
  std::optional<std::vector<fs::path>> read_paths() override {
    return on_main_thread<std::vector<fs::path>>(read_gtk_clipboard_paths);
  }
  std::optional<Result<std::vector<std::uint8_t>>> read_png() override {
    return on_main_thread<Result<std::vector<std::uint8_t>>>(read_gtk_clipboard_png);
  }
  std::optional<Result<framework::RgbaImage>> read_image() override {
    // Decoded on the main thread by the toolkit; unpacked here, off it.
    auto image = on_main_thread<std::shared_ptr<GdkPixbuf>>([]() -> std::shared_ptr<GdkPixbuf> {
      GdkPixbuf* decoded = gtk_clipboard_wait_for_image(desktop_clipboard());
      if (!decoded) return nullptr;
      return std::shared_ptr<GdkPixbuf>(decoded, g_object_unref);
    });
    if (!image) return std::nullopt;
    if (!*image) return Result<framework::RgbaImage>(err(kClipboardHoldsNoImage));
    return Result<framework::RgbaImage>(rgba_from_pixbuf(image->get()));
  }
};

}  // namespace

std::optional<fs::path> local_clipboard_path(const std::string& uri) {
  g_autofree gchar* host = nullptr;
  g_autoptr(GError) error = nullptr;
  g_autofree gchar* file = g_filename_from_uri(uri.c_str(), &host, &error);
  if (!file || error || host) return std::nullopt;
  return fs::path(file);
}

std::vector<fs::path> read_gtk_clipboard_paths() {
  GtkClipboard* clipboard = desktop_clipboard();
  ClipboardOffer offer;
  if (gchar** uris = gtk_clipboard_wait_for_uris(clipboard)) {
    for (gchar** uri = uris; *uri; ++uri) offer.uris.emplace_back(*uri);
    g_strfreev(uris);
  }
  GdkAtom* targets = nullptr;
  gint count = 0;
  if (gtk_clipboard_wait_for_targets(clipboard, &targets, &count)) {
    for (gint i = 0; i < count; ++i) {
      g_autofree gchar* name = gdk_atom_name(targets[i]);
      if (name) offer.targets.emplace_back(name);
    }
    g_free(targets);
  }
  offer.contents = [clipboard](const std::string& target) { return target_contents(clipboard, target); };
  return clipboard_path_list(offer, local_clipboard_path);
}

Result<std::vector<std::uint8_t>> read_gtk_clipboard_png() {
  GtkClipboard* clipboard = desktop_clipboard();
  // An offered PNG is final: a screenshot tool's bytes go back unchanged,
  // and a broken offer is refused rather than replaced by another target.
  if (GtkSelectionData* data =
          gtk_clipboard_wait_for_contents(clipboard, gdk_atom_intern_static_string("image/png"))) {
    const gint length = gtk_selection_data_get_length(data);
    gint copied_length = 0;
    const guchar* bytes = gtk_selection_data_get_data_with_length(data, &copied_length);
    std::vector<std::uint8_t> png;
    if (bytes && copied_length > 0) png.assign(bytes, bytes + copied_length);
    gtk_selection_data_free(data);
    ZTRY_STATUS(check_clipboard_png_offer(length, png));
    return png;
  }
  g_autoptr(GdkPixbuf) image = gtk_clipboard_wait_for_image(clipboard);
  if (!image) image = first_local_image(read_gtk_clipboard_paths());
  if (!image) return err(kNoClipboardImage);
  return encode_png(image);
}

std::shared_ptr<ClipboardReader> make_gtk_clipboard_reader() { return std::make_shared<GtkClipboardReader>(); }

}  // namespace zelvo::native_clipboard

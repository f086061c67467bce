#pragma once
// The GTK side of the page commands: page scripts, snapshots with their
// crop, the print dialog, clearing the shared browser profile and the
// microphone step, each posted to the GTK thread and waited for within the
// commands' limits.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cairo.h>

#include <functional>
#include <memory>

#include "browser_webview/page_host.hpp"
#include "framework/app.hpp"

namespace zelvo::browser_linux {

// Shows the print dialog of one operation and returns when the user closed
// it. Tests replace it: a real dialog would wait for a user.
using PrintDialogRunner = std::function<void(WebKitPrintOperation* operation, GtkWindow* parent)>;

class GtkPageHost final : public browser_webview::PageHost {
 public:
  GtkPageHost(framework::App& app, browser_webview::PageCommandWaits waits = {},
              PrintDialogRunner print_dialog = nullptr);

  Result<nlohmann::ordered_json> eval_json(std::string_view label, std::string script) override;
  Result<bool> find(std::string_view label, std::string script) override;
  Result<std::vector<std::uint8_t>> capture(std::string_view label,
                                            std::optional<browser_webview::CropRect> crop) override;
  std::optional<browser_webview::LogicalSize> view_size(std::string_view label) override;
  Status print(std::string_view label) override;
  Status make_clearing_view(std::string_view label, std::string proxy_url) override;
  Status clear_profile(std::string_view label) override;
  Status reset_microphone(std::string_view label, std::string origin) override;

 private:
  framework::App& app_;
  std::shared_ptr<PrintDialogRunner> print_dialog_;
};

// The crop of a finished snapshot (GTK thread): `crop` in CSS pixels of the
// page, `scale` logical pixels per CSS pixel; encoded as PNG.
Result<std::vector<std::uint8_t>> crop_png(cairo_surface_t* snapshot, const browser_webview::CropRect& crop,
                                           double scale);
Result<std::vector<std::uint8_t>> encode_png(cairo_surface_t* surface);

}  // namespace zelvo::browser_linux

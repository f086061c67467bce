#include "browser_linux/page_host.hpp"

#include <fmt/format.h>

#include "browser_linux/host.hpp"
#include "browser_webview/page_scripts.hpp"
#include "framework/gobject_ptr.hpp"
#include "framework/native.hpp"

namespace zelvo::browser_linux {
namespace {

namespace bw = browser_webview;
using Bytes = std::vector<std::uint8_t>;

Error view_gone(std::string_view label) { return Error(fmt::format("web view {} not found", label)); }

// ---- snapshots ----

struct SnapshotJob {
  OneShot<Result<Bytes>>::Sender answer;
  std::optional<bw::CropRect> crop;
  double scale = 1;
};

cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  auto* out = static_cast<Bytes*>(closure);
  out->insert(out->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

Error cairo_error(cairo_status_t status) { return Error(cairo_status_to_string(status)); }

void platform_capture(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<SnapshotJob> job(static_cast<SnapshotJob*>(data));
  g_autoptr(GError) error = nullptr;
  cairo_surface_t* snapshot = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!snapshot) {
    job->answer.send(Error(error ? error->message : "the snapshot failed"));
    return;
  }
  job->answer.send(job->crop ? crop_png(snapshot, *job->crop, job->scale) : encode_png(snapshot));
  cairo_surface_destroy(snapshot);
}

// ---- print ----

struct PrintJob {
  framework::GObjectPtr<WebKitWebView> view;
  framework::GObjectPtr<GtkWindow> parent;
  std::shared_ptr<PrintDialogRunner> run_dialog;
};

// Runs once, in a later idle turn: the dialog is modal and returns only when
// the user closes it, which the command must not wait for.
gboolean platform_print(gpointer data) {
  auto* job = static_cast<PrintJob*>(data);
  framework::GObjectPtr<WebKitPrintOperation> operation(webkit_print_operation_new(job->view.get()));
  (*job->run_dialog)(operation.get(), job->parent.get());
  return G_SOURCE_REMOVE;
}

void free_print_job(gpointer data) { delete static_cast<PrintJob*>(data); }

// ---- clearing ----

// Hands WebKit's end of the clearing to the waiting command.
struct ClearJob {
  OneShot<Result<bool>>::Sender answer;
};

void platform_clear(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ClearJob> job(static_cast<ClearJob*>(data));
  g_autoptr(GError) error = nullptr;
  if (webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error))
    job->answer.send(true);
  else
    job->answer.send(Error(error ? error->message : "clearing the website data failed"));
}

// The find script answers a boolean.
constexpr std::size_t kFindAnswerLimit = 16;

// Every website data type WebKitGTK 4.1 defines.
constexpr auto kAllWebsiteData = static_cast<WebKitWebsiteDataTypes>(0x3FFF);

// Posts `step` with the sending end of a fresh answer and waits `wait` for
// it; `unanswered` is the text for no answer in time or a closed channel.
template <class T, class Step>
Result<T> post_and_wait(framework::App& app, Step step, std::chrono::milliseconds wait, std::string_view unanswered) {
  OneShot<Result<T>> answer;
  app.post_to_main([sender = answer.sender(), step = std::move(step)]() mutable { step(sender); });
  if (answer.wait_for(wait) != OneShot<Result<T>>::Outcome::Answered) return Error(std::string(unanswered));
  return answer.take();
}

}  // namespace

Result<Bytes> encode_png(cairo_surface_t* surface) {
  if (const auto status = cairo_surface_status(surface); status != CAIRO_STATUS_SUCCESS)
    return Error("Cairo error: " + std::string(cairo_status_to_string(status)));
  Bytes png;
  const auto status = cairo_surface_write_to_png_stream(surface, append_png, &png);
  if (status == CAIRO_STATUS_WRITE_ERROR) return Error("IO error: " + std::string(cairo_status_to_string(status)));
  if (status != CAIRO_STATUS_SUCCESS) return Error("Cairo error: " + std::string(cairo_status_to_string(status)));
  return png;
}

Result<Bytes> crop_png(cairo_surface_t* snapshot, const bw::CropRect& crop, double scale) {
  if (const auto status = cairo_surface_status(snapshot); status != CAIRO_STATUS_SUCCESS) return cairo_error(status);
  double device_x = 1;
  double device_y = 1;
  cairo_surface_get_device_scale(snapshot, &device_x, &device_y);
  const double d = bw::usable_device_scale(device_x);
  const auto size = bw::crop_pixel_size(crop, scale, d);

  cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size.width, size.height);
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> out_holder(out, cairo_surface_destroy);
  if (const auto status = cairo_surface_status(out); status != CAIRO_STATUS_SUCCESS) return cairo_error(status);
  // Drawing then works in the snapshot's logical units at its full resolution.
  cairo_surface_set_device_scale(out, d, d);
  cairo_t* cr = cairo_create(out);
  std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr_holder(cr, cairo_destroy);
  if (const auto status = cairo_status(cr); status != CAIRO_STATUS_SUCCESS) return cairo_error(status);
  // Not rounded: a fractional position samples between the snapshot's pixels.
  cairo_set_source_surface(cr, snapshot, -crop.x * scale, -crop.y * scale);
  if (const auto status = cairo_status(cr); status != CAIRO_STATUS_SUCCESS) return cairo_error(status);
  cairo_paint(cr);
  if (const auto status = cairo_status(cr); status != CAIRO_STATUS_SUCCESS) return cairo_error(status);
  cr_holder.reset();
  return encode_png(out);
}

GtkPageHost::GtkPageHost(framework::App& app, bw::PageCommandWaits waits, PrintDialogRunner print_dialog)
    : PageHost(waits),
      app_(app),
      print_dialog_(std::make_shared<PrintDialogRunner>(
          print_dialog ? std::move(print_dialog) : [](WebKitPrintOperation* operation, GtkWindow* parent) {
            (void)webkit_print_operation_run_dialog(operation, parent);
          })) {}

Result<nlohmann::ordered_json> GtkPageHost::eval_json(std::string_view label, std::string script) {
  return browser_linux::eval_json(app_, std::string(label), std::move(script), waits().page_answer,
                                  waits().answer_limit);
}

Result<bool> GtkPageHost::find(std::string_view label, std::string script) {
  OneShot<Result<bool>> answer;
  // The steps hold the application, never this host: a step may run after
  // its wait gave up.
  app_.post_to_main([&app = app_, label = std::string(label), script = std::move(script), sender = answer.sender()]() mutable {
    if (!framework::native_webview(app, label)) {
      sender.send(view_gone(label));
      return;
    }
    // On the GTK thread the evaluation starts at once; the engine answers
    // later. The answer is a boolean: anything longer is not one.
    app.evaluate(label, std::move(script), shell_script_run(kFindAnswerLimit), [sender](Result<std::string> text) {
      sender.send(text.ok() && bw::find_answer_found(text.value()));
    });
  });
  if (answer.wait_for(waits().page_answer) != OneShot<Result<bool>>::Outcome::Answered) return false;
  return answer.take();
}

Result<Bytes> GtkPageHost::capture(std::string_view label, std::optional<bw::CropRect> crop) {
  return post_and_wait<Bytes>(
      app_,
      [&app = app_, label = std::string(label), crop](OneShot<Result<Bytes>>::Sender& sender) {
        WebKitWebView* view = framework::native_webview(app, label);
        if (!view) {
          sender.send(view_gone(label));
          return;
        }
        auto* job = new SnapshotJob{sender, crop, 1};
        if (crop) job->scale = bw::crop_scale(gtk_widget_get_allocated_width(GTK_WIDGET(view)), crop->viewport_width);
        webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                     platform_capture, job);
      },
      waits().screenshot, bw::kScreenshotDidNotFinish);
}

std::optional<bw::LogicalSize> GtkPageHost::view_size(std::string_view label) {
  auto size = run_on_gtk<bw::LogicalSize>(app_, [&app = app_, label = std::string(label)]() -> Result<bw::LogicalSize> {
    WebKitWebView* view = framework::native_webview(app, label);
    if (!view) return view_gone(label);
    GtkAllocation allocation{};
    gtk_widget_get_allocation(GTK_WIDGET(view), &allocation);
    // A view that was never laid out reports GTK's placeholder of 1 x 1.
    if (allocation.width <= 1 || allocation.height <= 1) return Error("the view has no size yet");
    return bw::LogicalSize{static_cast<double>(allocation.width), static_cast<double>(allocation.height)};
  });
  if (!size) return std::nullopt;
  return size.value();
}

Status GtkPageHost::print(std::string_view label) {
  auto scheduled = post_and_wait<bool>(
      app_,
      [&app = app_, label = std::string(label), run_dialog = print_dialog_](OneShot<Result<bool>>::Sender& sender) {
        WebKitWebView* view = framework::native_webview(app, label);
        if (!view) {
          sender.send(view_gone(label));
          return;
        }
        auto* job = new PrintJob{framework::hold_ref(view), nullptr, run_dialog};
        GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
        if (top && GTK_IS_WINDOW(top)) job->parent = framework::hold_ref(GTK_WINDOW(top));
        g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, platform_print, job, free_print_job);
        sender.send(true);
      },
      waits().print_dialog, bw::kPrintDialogDidNotOpen);
  if (!scheduled) return std::move(scheduled).take_error();
  return ok();
}

Status GtkPageHost::make_clearing_view(std::string_view label, std::string proxy_url) {
  ZTRY_STATUS(install(app_));
  return run_on_gtk(app_, [&app = app_, label = std::string(label), proxy_url = std::move(proxy_url)]() -> Status {
    framework::WebviewConfig config;
    config.window_label = "main";
    config.label = label;
    config.kind = framework::WebviewKind::Isolated;
    config.url = "about:blank";
    config.visible = false;
    config.profile = framework::PageProfile{framework::PageProfile::Kind::Shared, {}, proxy_url};
    // On the GTK thread the view is made at once and any failure answered.
    return app.create_webview(config);
  });
}

Status GtkPageHost::clear_profile(std::string_view label) {
  auto cleared = post_and_wait<bool>(
      app_,
      [&app = app_, label = std::string(label)](OneShot<Result<bool>>::Sender& sender) {
        WebKitWebView* view = framework::native_webview(app, label);
        if (!view) {
          sender.send(view_gone(label));
          return;
        }
        WebKitWebsiteDataManager* manager = webkit_web_view_get_website_data_manager(view);
        if (!manager) {
          sender.send(Error(std::string(bw::kProfileUnavailable)));
          return;
        }
        // The manager belongs to the profile and outlives the view.
        webkit_website_data_manager_clear(manager, kAllWebsiteData, 0, nullptr, platform_clear, new ClearJob{sender});
      },
      waits().clear_data, bw::kClearingDidNotFinish);
  if (!cleared) return std::move(cleared).take_error();
  return ok();
}

Status GtkPageHost::reset_microphone(std::string_view label, std::string origin) {
  // The main view's permission handler grants microphone requests of the
  // application's own origin as they come and keeps no decision, so there is
  // nothing to forget; the step only proves that the view is there.
  auto answered = post_and_wait<bool>(
      app_,
      [&app = app_, label = std::string(label), origin = std::move(origin)](OneShot<Result<bool>>::Sender& sender) {
        if (!framework::native_webview(app, label)) {
          sender.send(view_gone(label));
          return;
        }
        sender.send(true);
      },
      waits().microphone, bw::kMicrophoneResetUnanswered);
  if (!answered) return std::move(answered).take_error();
  return ok();
}

}  // namespace zelvo::browser_linux

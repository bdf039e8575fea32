// The tray on Linux: an AppIndicator icon with a GTK menu.
//
// The icon and its menu live on the GTK thread, which is the thread that calls run().
// Every other thread hands its work over through post(), which keeps the order of calls.
// AppIndicator cannot tell a left click from a request for the menu: every click shows
// the menu, whose first item opens the panel; that item is also the indicator's
// secondary-activate target, so a middle click on the icon opens the panel at once.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "common.h"
#include "platform.h"

namespace tovi {

namespace {

class IndicatorTray final : public TrayFacility {
 public:
  ~IndicatorTray() override { removeIconFiles(); }

  void setLog(std::function<void(const std::string&)> log) override {
    std::lock_guard l(mu_);
    log_ = std::move(log);
  }

  std::string run(std::function<void()> onReady, std::function<void()> onExit) override {
    if (!gtk_init_check(nullptr, nullptr)) return "no display";
    if (std::string err = imagesLoad(); !err.empty()) return err;
    gtkThread_ = std::this_thread::get_id();
    onReady_ = std::move(onReady);
    onExit_ = std::move(onExit);
    // The icon is made at once, host or not: a panel started after the agent (autostart
    // often runs first) still shows it, since AppIndicator registers with a status-notifier
    // watcher that appears later and falls back to an XEmbed tray meanwhile.
    if (std::string err = createIcon(); !err.empty()) return err;
    if (!hostPresent()) log("tray: no indicator host yet; the icon appears when one starts");
    running_ = true;
    std::thread(onReady_).detach();
    gtk_main();
    return "";
  }

  void setIcon(std::string_view ico) override {
    post([this, png = std::string(icoPngFor(ico, 48))] {
      if (!ind_ || iconDir_.empty() || png.empty()) return;
      const std::string name = "tovi-remote-" + std::to_string(++iconSerial_);
      const std::string file = iconDir_ + "/" + name + ".png";
      GError* err = nullptr;
      if (!g_file_set_contents(file.c_str(), png.data(), static_cast<gssize>(png.size()), &err)) {
        log(std::string("tray icon: ") + (err ? err->message : "write failed"));
        g_clear_error(&err);
        return;
      }
      app_indicator_set_icon_full(ind_, name.c_str(), "Tovi Remote");
      app_indicator_set_status(ind_, APP_INDICATOR_STATUS_ACTIVE);
      if (!iconFile_.empty()) std::remove(iconFile_.c_str());
      iconFile_ = file;
    });
  }

  // The indicator protocol has no tooltip; its title is what hosts show instead.
  void setTooltip(const std::string& text) override {
    post([this, text] {
      if (ind_) app_indicator_set_title(ind_, text.c_str());
    });
  }

  int addItem(const std::string& title, const std::string& tooltip) override {
    const int id = nextId_++;
    post([this, id, title, tooltip] {
      GtkWidget* item = gtk_menu_item_new_with_label(title.c_str());
      if (!tooltip.empty()) gtk_widget_set_tooltip_text(item, tooltip.c_str());
      g_object_set_data(G_OBJECT(item), "tovi-item", GINT_TO_POINTER(id));
      g_signal_connect(item, "activate", G_CALLBACK(&IndicatorTray::activated), this);
      append(id, item);
    });
    return id;
  }

  void disable(int item) override {
    post([this, item] {
      if (GtkWidget* w = widget(item)) gtk_widget_set_sensitive(w, FALSE);
    });
  }

  void addSeparator() override {
    const int id = nextId_++;
    post([this, id] { append(id, gtk_separator_menu_item_new()); });
  }

  void setTitle(int item, const std::string& title) override {
    post([this, item, title] {
      if (GtkWidget* w = widget(item)) gtk_menu_item_set_label(GTK_MENU_ITEM(w), title.c_str());
    });
  }

  void setVisible(int item, bool visible) override {
    post([this, item, visible] {
      if (GtkWidget* w = widget(item)) gtk_widget_set_visible(w, visible ? TRUE : FALSE);
    });
  }

  void setLeftClick(std::function<void()> cb) override {
    {
      std::lock_guard l(mu_);
      left_ = std::move(cb);
    }
    // A middle click activates the first item, the one that opens the panel.
    post([this] {
      GtkWidget* w = widget(0);
      if (!w || !ind_) return;
      app_indicator_set_secondary_activate_target(ind_, w);
    });
  }

  void setClickHandler(std::function<void(int)> cb) override {
    std::lock_guard l(mu_);
    click_ = std::move(cb);
  }

  void quit() override {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    post([this, done] {
      finish();
      done->set_value();
    });
    // From another thread, return once the icon is gone (the process may end right after).
    if (running_ && std::this_thread::get_id() != gtkThread_)
      finished.wait_for(std::chrono::seconds(3));
  }

 private:
  void log(const std::string& line) {
    std::function<void(const std::string&)> f;
    {
      std::lock_guard l(mu_);
      f = log_;
    }
    if (f) f(line);
  }

  // Runs fn on the GTK thread, after every function posted before it.
  void post(std::function<void()> fn) {
    std::lock_guard l(mu_);
    queue_.push_back(std::move(fn));
    if (!drainPending_) {
      drainPending_ = true;
      g_idle_add(&IndicatorTray::drain, this);
    }
  }

  static gboolean drain(gpointer self) {
    auto* t = static_cast<IndicatorTray*>(self);
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard l(t->mu_);
        if (t->queue_.empty()) {
          t->drainPending_ = false;
          return G_SOURCE_REMOVE;
        }
        fn = std::move(t->queue_.front());
        t->queue_.pop_front();
      }
      fn();
    }
  }

  static void activated(GtkMenuItem* item, gpointer self) {
    auto* t = static_cast<IndicatorTray*>(self);
    const int id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "tovi-item"));
    std::function<void(int)> cb;
    {
      std::lock_guard l(t->mu_);
      cb = t->click_;
    }
    if (cb) cb(id);
  }

  GtkWidget* widget(int id) const {
    if (id < 0 || static_cast<size_t>(id) >= items_.size()) return nullptr;
    return items_[static_cast<size_t>(id)];
  }

  void append(int id, GtkWidget* w) {
    if (static_cast<size_t>(id) >= items_.size()) items_.resize(static_cast<size_t>(id) + 1);
    items_[static_cast<size_t>(id)] = w;
    if (menu_) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
      gtk_widget_show(w);
    }
  }

  // Whether anything can show the icon now: a status-notifier watcher on the session bus,
  // or an XEmbed system tray on the X screen (AppIndicator falls back to that one).
  static bool hostPresent() {
    bool found = false;
    GError* err = nullptr;
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err)) {
      GVariant* r = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
          G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
      if (r) {
        gboolean has = FALSE;
        g_variant_get(r, "(b)", &has);
        found = has;
        g_variant_unref(r);
      }
      g_object_unref(bus);
    }
    g_clear_error(&err);
    if (found) return true;
    GdkDisplay* display = gdk_display_get_default();
    if (display && GDK_IS_X11_DISPLAY(display)) {
      Display* x = GDK_DISPLAY_XDISPLAY(display);
      const std::string sel = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
      found = XGetSelectionOwner(x, XInternAtom(x, sel.c_str(), False)) != 0;
    }
    return found;
  }

  // GTK ends the process when an icon it draws cannot be loaded and neither can its own
  // "missing image" (gdk-pixbuf recognises no image without the MIME database, which it
  // looks for under XDG_DATA_DIRS). The icon is drawn in this process whenever AppIndicator
  // falls back to an XEmbed tray, which it may do at any time, so a tray is only made when
  // that image loads; "" or why it does not.
  static std::string imagesLoad() {
    GError* err = nullptr;
    GdkPixbuf* image =
        gtk_icon_theme_load_icon(gtk_icon_theme_get_default(), "image-missing", 16,
                                 static_cast<GtkIconLookupFlags>(GTK_ICON_LOOKUP_USE_BUILTIN |
                                                                 GTK_ICON_LOOKUP_GENERIC_FALLBACK),
                                 &err);
    if (image) {
      g_object_unref(image);
      return "";
    }
    std::string why = std::string("cannot load images: ") + (err ? err->message : "no image");
    g_clear_error(&err);
    return why;
  }

  // "" or why the icon cannot be made.
  std::string createIcon() {
    GError* err = nullptr;
    gchar* dir = g_dir_make_tmp("tovi-tray-XXXXXX", &err);  // private: 0700
    if (!dir) {
      std::string why = err ? err->message : "no temporary folder";
      g_clear_error(&err);
      return why;
    }
    iconDir_ = dir;
    g_free(dir);
    ind_ = app_indicator_new("tovi-remote", "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_icon_theme_path(ind_, iconDir_.c_str());
    app_indicator_set_title(ind_, "Tovi Remote");
    menu_ = gtk_menu_new();
    for (GtkWidget* w : items_) {
      if (!w) continue;
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
      gtk_widget_show(w);
    }
    app_indicator_set_menu(ind_, GTK_MENU(menu_));
    // The icon turns visible with the first image (setIcon).
    return "";
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    if (ind_) {
      app_indicator_set_status(ind_, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(ind_);
      ind_ = nullptr;
      if (GdkDisplay* d = gdk_display_get_default()) gdk_display_flush(d);
    }
    removeIconFiles();
    if (onExit_) onExit_();
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  void removeIconFiles() {
    if (!iconFile_.empty()) std::remove(iconFile_.c_str());
    iconFile_.clear();
    if (!iconDir_.empty()) ::rmdir(iconDir_.c_str());
    iconDir_.clear();
  }

  std::mutex mu_;  // queue_, drainPending_, click_, left_, log_
  std::deque<std::function<void()>> queue_;
  bool drainPending_ = false;
  std::function<void(int)> click_;
  std::function<void()> left_;
  std::function<void(const std::string&)> log_;
  std::atomic<int> nextId_{0};
  std::atomic<bool> running_{false};
  std::thread::id gtkThread_;

  // GTK thread only.
  std::function<void()> onReady_;
  std::function<void()> onExit_;
  AppIndicator* ind_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::vector<GtkWidget*> items_;
  std::string iconDir_;
  std::string iconFile_;
  int iconSerial_ = 0;
  bool finished_ = false;
};

}  // namespace

std::unique_ptr<TrayFacility> makeTrayFacility() {
  return std::make_unique<IndicatorTray>();
}

}  // namespace tovi
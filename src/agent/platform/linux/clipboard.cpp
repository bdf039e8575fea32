// The X server's CLIPBOARD selection: watched through XFixes, owned to set text.
//
// One thread with its own connection and an unmapped window serves everything: it asks
// the owner for UTF8_STRING when XFixes reports a new owner (only while watched), reads
// the answer whole or in INCR chunks, and while it owns the selection answers other
// programs' requests for TARGETS, UTF8_STRING, TEXT and STRING.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "clipboard_watch.h"
#include "common/utf8.h"
#include "platform.h"

namespace tovi {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The first of two size limits: setText checks this one on the caller's thread, and own() checks
// maxProperty_ once the connection's request size is known.
constexpr size_t kMaxSetBytes = 256 * 1024;
constexpr auto kSetWait = std::chrono::seconds(2);
// An owner that stops sending INCR chunks for this long loses the transfer.
constexpr auto kIncrStall = std::chrono::seconds(2);

// ISO 8859-1 (the X STRING type) to UTF-8.
std::string latin1ToUtf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  // The loop variable is unsigned so that 0xE9 is taken as U+00E9 and not as a negative number; it
  // comes out as the two bytes C3 A9.
  for (unsigned char c : s) appendUtf8(out, c);
  return out;
}

// UTF-8 to ISO 8859-1; characters beyond it become '?'.
std::string utf8ToLatin1(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length: 0xE2 >> 4 is 14, so the three bytes E2
    // 82 AC are consumed together and give one '?'. A stray continuation byte such as 0x82 counts
    // as length 1 and also gives '?'.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (len == 2 && i + 1 < s.size())
      out += static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F));
    else
      out += len == 1 && c < 0x80 ? static_cast<char>(c) : '?';
    // A sequence cut off at the end of the text must not carry i past s.size().
    i += std::min(len, s.size() - i);
  }
  return out;
}

// Public methods run on the callers' threads and leave every X call to thread_. A text to set
// travels through watch_.queue() and wake() to run(), which calls own() and reports back through
// the promise. Text from other programs goes the other way: handle(), readAnswer() or readChunk(),
// then deliver().
class XClipboard final : public ClipboardFacility {
 public:
  ~XClipboard() override {
    {
      // quit_ is set before the wake, so the loop finds it when poll returns. The descriptor is
      // closed only after the join because the thread still polls it. A thread that failed to
      // connect has ended but still has to be joined.
      std::lock_guard l(mu_);
      quit_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    if (wakeFd_ >= 0) ::close(wakeFd_);
  }

  bool watch(size_t maxBytes, OnText onText) override {
    if (!start()) return false;
    watch_.set(maxBytes, std::move(onText));
    return true;
  }

  void unwatch() override { watch_.clear(thread_.get_id()); }

  // False means the text is too large, the thread could not start, the request was not queued,
  // ownership was not gained, or no answer came within kSetWait. The clipboard thread itself
  // fulfils the request, so a call made on that thread would wait in vain.
  bool setText(std::string text) override {
    if (text.size() > kMaxSetBytes || !start()) return false;
    auto done = watch_.queue(std::move(text));
    if (!done) return false;
    wake();
    return done->wait_for(kSetWait) == std::future_status::ready && done->get();
  }

 private:
  bool start() {
    // Runs once, and its result is kept: after a failure, later calls return false without trying
    // again. f.get() blocks the first caller until run() has connected or given up.
    std::call_once(started_, [this] {
      wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (wakeFd_ < 0) return;
      std::promise<bool> ready;
      auto f = ready.get_future();
      thread_ = std::thread([this, r = std::move(ready)]() mutable { run(r); });
      ok_ = f.get();
    });
    return ok_;
  }

  // The eventfd keeps a count, so a wake sent before the thread reaches poll is not lost, and
  // several wakes are cleared by one read.
  void wake() {
    if (wakeFd_ < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }

  void run(std::promise<bool>& ready) {
    prepareDesktop();  // a requestor gone before its answer must not end the agent
    d_ = XOpenDisplay(nullptr);
    int errorBase = 0;
    if (d_ == nullptr || !XFixesQueryExtension(d_, &fixesEvent_, &errorBase)) {
      if (d_ != nullptr) XCloseDisplay(d_);
      ready.set_value(false);
      return;
    }
    win_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    // Without property events the chunks of an INCR transfer would go unnoticed.
    XSelectInput(d_, win_, PropertyChangeMask);
    clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
    utf8_ = XInternAtom(d_, "UTF8_STRING", False);
    targets_ = XInternAtom(d_, "TARGETS", False);
    text_ = XInternAtom(d_, "TEXT", False);
    incr_ = XInternAtom(d_, "INCR", False);
    prop_ = XInternAtom(d_, "TOVI_CLIPBOARD", False);
    XFixesSelectSelectionInput(d_, win_, clipboard_, XFixesSetSelectionOwnerNotifyMask);
    const long ext = XExtendedMaxRequestSize(d_);
    // Xlib gives the request size in units of 4 bytes, and 64 bytes are left for the request's
    // header. With 65535 units the limit is 65535 * 4 - 64 = 262076 bytes, slightly below
    // kMaxSetBytes.
    maxProperty_ = static_cast<size_t>(ext > 0 ? ext : XMaxRequestSize(d_)) * 4 - 64;
    XFlush(d_);
    ready.set_value(true);

    const int xfd = ConnectionNumber(d_);
    for (;;) {
      // Xlib may already hold events it read from the socket, which poll would not report, so the
      // queue is emptied before each wait. XPending also sends the requests that handle() left in
      // the output buffer.
      while (XPending(d_) > 0) {
        XEvent ev;
        XNextEvent(d_, &ev);
        handle(ev);
      }
      {
        std::lock_guard l(mu_);
        if (quit_) break;
      }
      auto sets = watch_.take();
      for (auto& s : sets) s.done.set_value(own(std::move(s.text)));
      if (!sets.empty()) continue;  // answering may have queued events
      // While a transfer runs, poll wakes at least every 500 ms, so a stalled one is dropped soon
      // after kIncrStall. What had arrived is not delivered.
      if (reading_ && SteadyClock::now() - lastChunk_ > kIncrStall) reading_ = false;
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      ::poll(fds, 2, reading_ ? 500 : -1);
      if (fds[1].revents & POLLIN) {
        uint64_t n;
        [[maybe_unused]] ssize_t r = ::read(wakeFd_, &n, sizeof n);
      }
    }
    // Texts still queued at shutdown are answered too, so that no setText caller waits for its
    // timeout.
    for (auto& s : watch_.take()) s.done.set_value(false);
    XDestroyWindow(d_, win_);
    XCloseDisplay(d_);
  }

  bool own(std::string text) {
    // answer() writes the text as one property and never sends INCR chunks, so it must fit in a
    // single request.
    if (text.size() > maxProperty_) return false;
    owned_ = std::move(text);
    XSetSelectionOwner(d_, clipboard_, win_, CurrentTime);
    // XSetSelectionOwner returns no result; asking for the owner is how success is learned.
    owning_ = XGetSelectionOwner(d_, clipboard_) == win_;
    if (!owning_) owned_.clear();
    return owning_;
  }

  void handle(XEvent& ev) {
    if (ev.type == fixesEvent_ + XFixesSelectionNotify) {
      const auto& e = reinterpret_cast<XFixesSelectionNotifyEvent&>(ev);
      // Our own setText raises this event as well and must not be read back as new text.
      if (e.selection != clipboard_ || e.owner == win_ || e.owner == None) return;
      if (!watch_.active()) return;
      // A new owner makes a running INCR transfer obsolete; its later chunks are ignored.
      reading_ = false;
      XConvertSelection(d_, clipboard_, utf8_, prop_, win_, e.selection_timestamp);
      asked_ = utf8_;
      askedAt_ = e.selection_timestamp;
    } else if (ev.type == SelectionNotify) {
      const XSelectionEvent& e = ev.xselection;
      if (e.requestor != win_ || e.selection != clipboard_) return;
      if (e.property == None) {
        // An owner without UTF8_STRING may still have Latin-1 text.
        if (asked_ == utf8_) {
          // Changing asked_ first limits this to one retry: if STRING is refused as well, the next
          // None answer ends the attempt.
          asked_ = XA_STRING;
          XConvertSelection(d_, clipboard_, XA_STRING, prop_, win_, askedAt_);
        }
        return;
      }
      readAnswer();
    } else if (ev.type == PropertyNotify) {
      const XPropertyEvent& e = ev.xproperty;
      // Our own deletion of the property raises an event too, with state PropertyDelete; only a
      // new value is a chunk.
      if (reading_ && e.window == win_ && e.atom == prop_ && e.state == PropertyNewValue)
        readChunk();
    } else if (ev.type == SelectionRequest) {
      answer(ev.xselectionrequest);
    } else if (ev.type == SelectionClear) {
      if (ev.xselectionclear.selection == clipboard_) {
        owning_ = false;
        owned_.clear();
        owned_.shrink_to_fit();
      }
    }
  }

  // Reads the property the owner wrote and deletes it; false when there is none.
  bool takeProperty(Atom& type, std::string& bytes) {
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, win_, prop_, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format,
                           &n, &after, &data) != Success)
      return false;
    if (data != nullptr) {
      // An INCR announcement has format 32, so bytes stays empty there and only type matters.
      if (format == 8) bytes.assign(reinterpret_cast<const char*>(data), n);
      XFree(data);
    }
    return true;
  }

  void readAnswer() {
    Atom type = None;
    std::string bytes;
    if (!takeProperty(type, bytes)) return;
    if (type == incr_) {
      // Deleting the property above tells the owner to send the first chunk.
      reading_ = true;
      tooLarge_ = false;
      received_.clear();
      receivedSize_ = 0;
      // The property's type is INCR here, so the text's encoding is taken from the target that was
      // asked for.
      readType_ = asked_;
      lastChunk_ = SteadyClock::now();
      return;
    }
    receivedSize_ = bytes.size();
    tooLarge_ = false;
    received_ = std::move(bytes);
    readType_ = type;
    deliver();
  }

  void readChunk() {
    Atom type = None;
    std::string bytes;
    if (!takeProperty(type, bytes)) return;
    lastChunk_ = SteadyClock::now();
    // An empty property marks the end of an INCR transfer.
    if (bytes.empty()) {
      reading_ = false;
      deliver();
      return;
    }
    receivedSize_ += bytes.size();
    // Past the limit the chunks are still taken and counted but no longer stored: deleting each
    // one is what makes the owner send the next, up to the empty one that ends the transfer.
    if (receivedSize_ > watch_.limit()) {
      tooLarge_ = true;
      received_.clear();
      received_.shrink_to_fit();
    } else {
      received_ += bytes;
    }
  }

  void deliver() {
    std::string text = readType_ == XA_STRING ? latin1ToUtf8(received_) : std::move(received_);
    received_.clear();
    // A transfer that grew too large arrives as empty text with the number of bytes received, so
    // the size can exceed the limit although the text is gone.
    const size_t size = tooLarge_ ? receivedSize_ : text.size();
    watch_.deliver(std::move(text), size);
  }

  void answer(const XSelectionRequestEvent& r) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = r.display;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    // None tells the requestor that it was refused; it stays so unless a branch below has written
    // the property.
    reply.property = None;
    reply.time = r.time;
    // Older clients may leave the property unset; the target's name then serves as the property.
    const Atom prop = r.property == None ? r.target : r.property;
    if (r.selection == clipboard_ && r.owner == win_ && owning_) {
      if (r.target == targets_) {
        // For format 32 Xlib expects an array of longs, which Atom matches, even where a long has
        // 64 bits.
        const Atom list[] = {targets_, utf8_, text_, XA_STRING};
        XChangeProperty(d_, r.requestor, prop, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list), 4);
        reply.property = prop;
      } else if (r.target == utf8_ || r.target == text_) {
        // TEXT lets the owner choose the encoding, so the property's type is UTF8_STRING for both
        // targets.
        XChangeProperty(d_, r.requestor, prop, utf8_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(owned_.data()),
                        static_cast<int>(owned_.size()));
        reply.property = prop;
      } else if (r.target == XA_STRING) {
        const std::string latin1 = utf8ToLatin1(owned_);
        XChangeProperty(d_, r.requestor, prop, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(latin1.data()),
                        static_cast<int>(latin1.size()));
        reply.property = prop;
      }
    }
    // Sent after the property is written, since the requestor reads it on receiving this event.
    XSendEvent(d_, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(d_);
  }

  std::once_flag started_;
  bool ok_ = false;
  int wakeFd_ = -1;
  std::thread thread_;

  ClipboardWatch watch_;
  std::mutex mu_;
  bool quit_ = false;  // under mu_

  // Only the thread touches these.
  Display* d_ = nullptr;
  Window win_ = None;
  int fixesEvent_ = 0;
  Atom clipboard_ = None, utf8_ = None, targets_ = None, text_ = None, incr_ = None, prop_ = None;
  size_t maxProperty_ = 0;
  bool owning_ = false;
  // The text served to other programs, in UTF-8; emptied when ownership is lost or not gained.
  std::string owned_;
  Atom asked_ = None;
  Time askedAt_ = CurrentTime;
  bool reading_ = false;
  bool tooLarge_ = false;
  std::string received_;
  // Counts all bytes of the transfer, including those dropped after the limit was passed.
  size_t receivedSize_ = 0;
  Atom readType_ = None;
  SteadyClock::time_point lastChunk_;
};

}  // namespace

std::unique_ptr<ClipboardFacility> makeClipboardFacility() {
  return std::make_unique<XClipboard>();
}

}  // namespace tovi

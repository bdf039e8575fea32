// The tray's view of the hub link.
#include "hub.h"
#include "tray.h"

namespace tovi {

// Each closure holds the hub by reference, so the hub must outlive this object and its copies.
TrayHub::TrayHub(Hub& hub)
    : code([&hub] { return hub.Code(); }),
      newCode([&hub] { hub.NewCode(CodeFrom::tray); }),
      request([&hub]() -> std::optional<TrayRequest> {
        // One call feeds both the test and the copy, so the three fields belong to the same
        // request.
        auto r = hub.Request();
        if (!r) return std::nullopt;
        return TrayRequest{r->id, r->name, r->check};
      }),
      online([&hub] { return hub.Online(); }),
      setOnChange([&hub](std::function<void()> cb) { hub.setOnChange(std::move(cb)); }),
      now([&hub] { return hub.clock().now(); }) {}

}  // namespace tovi

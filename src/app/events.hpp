#pragma once
// How the core tells the page about things. The application shell implements
// EventSink; tests install a recorder. Payloads travel as compact JSON text so
// that this header stays light and a payload is serialised once.
#include <string>
#include <string_view>

namespace korvanel::app {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // `payload_json` is one compact JSON value.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
};

// One event on the application bus.
struct AppEvent {
  std::string event;
  std::string payload_json;
};

}  // namespace korvanel::app

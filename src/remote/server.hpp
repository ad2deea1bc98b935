#pragma once
// The server task of a running remote host, without the network library in
// sight: it takes a bound listener and answers the function that stops it.
#include <functional>
#include <memory>

#include "net/local_listener.hpp"
#include "remote/host_state.hpp"
#include "remote/pages.hpp"
#include "remote/proxy_messages.hpp"

namespace korvanel {
class Runtime;
}

namespace korvanel::remote {

// What the browser bridge socket hands its browsers' requests to.
struct BridgeServices {
  // The remote command dispatcher; without one every invoke answers that
  // remote commands are not available.
  ProxyDispatch dispatch;
  // The desktop preview of the preview listener; the screen capture when
  // not given.
  PreviewCapture preview_capture;
};

// Serves the host's routes on `listener` until the returned function is
// called: then it stops accepting, ends every session and closes every
// connection, HTTP and WebSocket alike. Fails with the reason when the
// server cannot take the socket (the listener then closes it).
Result<std::function<void()>> serve_remote_host(Runtime& runtime, net::LocalListener listener,
                                                std::shared_ptr<RemoteHostState> host, AssetLookup assets,
                                                BridgeServices bridge = {});

// Form-encoded body (application/x-www-form-urlencoded) of POST /login:
// the password, or the rejection's text.
Result<std::string> login_form_password(std::string_view body);

}  // namespace korvanel::remote

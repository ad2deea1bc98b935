#pragma once
// The relay service's two sockets in the cloud double: /ws/host/{id}, which
// a signed-in workstation joins (bearer and proof checked), and
// /ws/client/{instanceId}, which controllers (or a test, with the header
// "x-double-test-client") join to reach it. The double pairs them the way
// the service does: a client's channel frames reach the host wrapped in
// "msg" with the client's id, the host's "msg" frames reach that client
// unwrapped, the host's top-level proxy events reach every client, and
// clients hear "welcome", "host_status" and the host hears "client_left".
//
// Faults are scripted per host connection attempt: refuse the upgrade with
// a status, stall (accept TCP, never answer), close with a code and reason,
// reset the TCP connection, fall silent, send garbage, or challenge; and
// per client connection attempt likewise (ClientFault).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace korvanel::doubles {

struct HostFault {
  enum class Kind { Refuse, Stall, Close, Reset, Silence, Garbage, Challenge };
  Kind kind = Kind::Refuse;
  int status = 503;                // Refuse
  std::uint16_t close_code = 1011;  // Close
  std::string close_reason;        // Close
  std::uint64_t after_ms = 0;      // Close, Reset, Silence: how long after the upgrade
  std::string challenge_id;        // Challenge
  std::uint32_t count = 1;         // how many attempts it applies to
};

// Faults of the client socket, per connection attempt of any client of any
// instance: refuse the upgrade, stall (accept TCP, never answer), close
// after the welcome (code 0: a close frame without a code), send one text
// frame after the welcome, fall silent, or reset.
struct ClientFault {
  enum class Kind { Refuse, Stall, Close, Text, Silence, Reset };
  Kind kind = Kind::Refuse;
  int status = 503;                 // Refuse
  std::uint16_t close_code = 1000;  // Close
  std::string close_reason;         // Close
  std::string text;                 // Text
  std::uint64_t after_ms = 0;       // Close, Text, Silence, Reset: how long after the welcome
  std::uint32_t count = 1;
};

// A frame the host sent, with the number of the connection it came on
// (1 for the first accepted upgrade of that instance).
struct HostFrame {
  std::uint64_t connection = 0;
  json::Json frame;
};

// A socket the double holds now: a host socket (client id empty) or a
// client socket of an instance.
struct HeldSocket {
  std::string instance_id;
  std::string client_id;
  std::uint64_t connection = 0;  // hosts: the number of the accepted upgrade
};

// A host "msg" frame in the form the host writes it (compact, keys sorted:
// {"clientId":"<id>","envelope":{...},"relay":"msg"}, an id without
// escapes): its client id and the envelope's text, found without parsing the
// envelope, which goes to the client as it came. Anything else is none, and
// the double parses it in full.
struct ClientMessage {
  std::string_view client_id;
  std::string_view envelope;
};
std::optional<ClientMessage> client_message(std::string_view text);

struct ChallengeAnswer {
  std::string challenge_id;
  bool accepted = false;
  std::string reason;
};

class RelayHub {
 public:
  virtual ~RelayHub() = default;
  virtual void add_host_fault(HostFault fault) = 0;
  // Resets every open host socket of the instance at once.
  virtual void drop_host(const std::string& instance_id) = 0;
  // Ends the instance's open host socket with a close frame now (false
  // without one); code 0 sends a close frame without a code.
  virtual bool close_host(const std::string& instance_id, std::uint16_t code, const std::string& reason) = 0;
  // Sends a text frame to the instance's open host socket (false without one).
  virtual bool send_to_host(const std::string& instance_id, const std::string& text) = 0;
  virtual bool host_online(const std::string& instance_id) const = 0;
  // Upgrade requests accepted, and attempts made (refused or faulted ones
  // included), per instance.
  virtual std::uint64_t host_connections(const std::string& instance_id) const = 0;
  virtual std::uint64_t host_attempts(const std::string& instance_id) const = 0;
  virtual std::vector<HostFrame> host_frames(const std::string& instance_id) const = 0;
  virtual std::vector<ChallengeAnswer> challenge_answers() const = 0;

  virtual void add_client_fault(ClientFault fault) = 0;
  // Resets every open client socket of the instance at once.
  virtual void drop_clients(const std::string& instance_id) = 0;
  // Upgrade requests of clients of the instance (refused or faulted ones
  // included), and the frames its clients sent, oldest first.
  virtual std::uint64_t client_attempts(const std::string& instance_id) const = 0;
  // Client sockets of the instance past the upgrade and not yet ended (a
  // client can see its upgrade answered before the double counts it).
  virtual std::size_t open_clients(const std::string& instance_id) const = 0;
  virtual std::vector<json::Json> client_frames(const std::string& instance_id) const = 0;

  // The host and client sockets held now, and every instance a host or a
  // client has tried to reach.
  virtual std::vector<HeldSocket> held_hosts() const = 0;
  virtual std::vector<HeldSocket> held_clients() const = 0;
  virtual std::vector<std::string> instances() const = 0;
};

}  // namespace korvanel::doubles

/*
 * Holds events waiting for delivery as ready-made JSON texts under one mutex, within a byte
 * budget. push frames each event and, when over budget, refuses a droppable event or evicts the
 * oldest droppable ones to make room. take_batch drains entries from the front into a JSON array
 * of bounded size. bytes_ and droppable_count_ follow every insert and removal.
 */
#include "shell/event_queue.hpp"

#include <nlohmann/json.hpp>

namespace korvanel::shell {

bool EventQueue::push(std::string_view event, std::string_view payload_json) {
  Entry entry;
  entry.droppable = droppable(event);
  entry.text.reserve(event.size() + payload_json.size() + 24);
  entry.text += "{\"event\":";
  // The event name is escaped as a JSON string, and invalid UTF-8 is replaced rather than
  // throwing. The payload is inserted as given and must already be JSON text.
  entry.text += nlohmann::json(std::string(event)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  entry.text += ",\"payload\":";
  entry.text += payload_json.empty() ? std::string_view("null") : payload_json;
  entry.text += '}';

  std::lock_guard lock(mutex_);
  const bool was_empty = entries_.empty();
  // A non-droppable event is always queued, even when evicting every droppable entry still leaves
  // the total above max_bytes_.
  if (bytes_ + entry.text.size() > max_bytes_) {
    if (entry.droppable) {
      ++dropped_;
      return false;
    }
    // Make room by dropping the oldest terminal output.
    for (auto it = entries_.begin(); it != entries_.end() && droppable_count_ > 0 &&
                                     bytes_ + entry.text.size() > max_bytes_;) {
      if (it->droppable) {
        bytes_ -= it->text.size();
        --droppable_count_;
        ++dropped_;
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  bytes_ += entry.text.size();
  if (entry.droppable) ++droppable_count_;
  entries_.push_back(std::move(entry));
  // True only for the push that makes an empty queue non-empty, including after evictions.
  return was_empty;
}

std::string EventQueue::take_batch(std::size_t max_batch_bytes) {
  std::lock_guard lock(mutex_);
  if (entries_.empty()) return {};
  std::string out = "[";
  bool first = true;
  while (!entries_.empty()) {
    Entry& entry = entries_.front();
    // The first entry is always taken, even when it exceeds max_batch_bytes, so one oversized
    // event cannot block the queue. The +1 counts the comma.
    if (!first && out.size() + entry.text.size() + 1 > max_batch_bytes) break;
    if (!first) out += ',';
    out += entry.text;
    first = false;
    bytes_ -= entry.text.size();
    if (entry.droppable) --droppable_count_;
    entries_.pop_front();
  }
  out += ']';
  return out;
}

bool EventQueue::empty() const {
  std::lock_guard lock(mutex_);
  return entries_.empty();
}

std::size_t EventQueue::queued_bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::uint64_t EventQueue::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

}  // namespace korvanel::shell

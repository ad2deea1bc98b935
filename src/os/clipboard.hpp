#pragma once
// The desktop's clipboard: the CLIPBOARD selection of the X server named by
// DISPLAY, read and set as UTF-8 text.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace korvanel::os {

// The read error of a clipboard that holds something other than text.
inline constexpr std::string_view kClipboardNoText = "The clipboard holds no text";

// How long a read waits for the selection's owner to hand its text over.
inline constexpr std::chrono::milliseconds kClipboardReadWait{2'000};

// The clipboard's text; "" when nobody holds the clipboard. Fails when the
// display cannot be reached, the owner does not answer in time or offers no
// text.
Result<std::string> read_clipboard_text(std::chrono::milliseconds wait = kClipboardReadWait);

// Makes `text` the clipboard's content. X keeps no copy: this process holds
// the selection and hands the text to whoever pastes, until another program
// takes the clipboard over or this process ends.
Status write_clipboard_text(std::string_view text);

// Waits until a program has fetched the text this process last put on the
// clipboard (as text, not merely asked which forms it offers), at most
// `wait`. False at the deadline, or when the clipboard is no longer ours.
// A paste lands when the receiving program gets to it, which can be well
// after the key that asked for it.
bool wait_for_clipboard_fetch(std::chrono::milliseconds wait);

}  // namespace korvanel::os

// How the programs that fetch connect: asking the mediator for the render
// extension (replies of only the devices with a new frame, each frame as its
// device uploaded it), which a mediator of the plain protocol never grants;
// against one, the connection is a plain render connection, at no cost.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>

#include "program.h"

namespace quorlane::tools {

// Adds --plain: ask for no extension, fetch as a plain render client does.
void addPlainOption(CLI::App& app, bool& plain);

// kinect_init_render, asking for the extension unless plain; returns as it.
std::int32_t connectRender(const ServerAddress& server, bool plain);

// Whether the mediator granted replies of only the devices with a new frame:
// known from the first fetch on (false before it). A program that keeps the
// devices of the latest reply then keeps the listed ones instead.
bool newFramesOnlyGranted();

}  // namespace quorlane::tools

// gaugebench: a substitute panel host for 32-bit gauge modules. Load a built .gau into the
// x86 emulator, walk its gauge records, drive the lifecycle routines and callbacks, click,
// and draw -- with every call into module code audited against the calling contract.
//
//   auto m = gaugebench::Module::load("build/gau/lorvic.gau");
//   if (!m) { puts(errorText(m.error()).c_str()); return 1; }
//   Module& mod = **m;
//   mod.variables().setDouble(61, 250.0);
//   auto up = mod.settle("knots");          // run updates until the needle stops moving
//   renderPng(mod, "knots", "knots.png");
//
// The layers, each a header of its own: result.h (errors as values), pe.h (the module file),
// call.h (a call into module code), module.h (the loaded module and the host's protocol),
// draw.h (pixels).
#pragma once

#include "gaugebench/draw.h"
#include "gaugebench/module.h"

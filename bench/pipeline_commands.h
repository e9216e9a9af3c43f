// The sub-commands of quorlane-bench-pipeline, each in a file of its own
// named after it; every one prints its runs and its figures to out.
#pragma once

#include <iosfwd>
#include <vector>

namespace quorlane::bench {

void endToEnd(std::ostream& out);      // e2e, pipeline_e2e.cpp
void scale(std::ostream& out);         // scale, pipeline_scale.cpp
void scalingTable(std::ostream& out);  // table, pipeline_table.cpp
// hold, pipeline_hold.cpp; holds are --hold-ms values, -1 for the mediator's
// default.
void hold(std::ostream& out, const std::vector<int>& holds);
void shed(std::ostream& out);  // shed, pipeline_shed.cpp

}  // namespace quorlane::bench

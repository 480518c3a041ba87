#pragma once

// Teaches Qt's accessibility how to read the notes views' hand-made controls: a list row
// carries the selected state, and a source choice is a radio button whose value reads
// "Selected" or "Not selected". Safe to call more than once.
namespace NotesAccessibility {

void install();

} // namespace NotesAccessibility

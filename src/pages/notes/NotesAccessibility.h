#pragma once

// Teaches Qt's accessibility how to read the notes views' hand-made controls: a list row
// carries the selected state, a source choice is a radio button whose value reads "Selected" or
// "Not selected", and a note page's tab is a page tab. Safe to call more than once.
namespace NotesAccessibility {

void install();

} // namespace NotesAccessibility

// Empty on purpose: each layer's link check (CMakeLists.txt) links the whole
// layer into a shared object around this file, with no symbol left undefined.

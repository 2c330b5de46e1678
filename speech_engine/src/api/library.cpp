// The shared library is built from the whole engine archive; this unit only
// gives the target a source of its own.

// The shared library is built from the whole connectivity archive; this
// unit only gives the target a source of its own.

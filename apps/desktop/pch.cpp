// The owner of the desktop targets' precompiled header; it holds no code.

// The object that carries the test programs' precompiled headers; it holds no code.

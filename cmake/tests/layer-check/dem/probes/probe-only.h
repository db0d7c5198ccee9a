// A probe's own header, which no schema test may include.

"""GlyphDump's host tools: the QEMU runner, the report parser and checker."""

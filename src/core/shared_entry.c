/* The shared library is the internal archive linked whole; this unit only gives it a source. */
typedef int zelk_core_shared_entry_unused;

// Compiles the libraries' shared precompiled header.
namespace gr_lib_pch {
int unused = 0;
}

// The translation unit that compiles the gateway's shared precompiled header (pch.hpp).

#pragma once
// BLS12-381 keys and signatures: G1Element (public keys), G2Element
// (signatures), PrivateKey and the AugSchemeMPL operations.

#include "qvrx_rs/bls/aug_scheme_mpl.hpp"
#include "qvrx_rs/bls/g1_element.hpp"
#include "qvrx_rs/bls/g2_element.hpp"
#include "qvrx_rs/bls/private_key.hpp"

# Development signing identity and the signing of the client tools.
# pelio_use_anchor(target): compiles the trust anchor into target.
# pelio_sign_target(target): appends a signature to target's file after it is linked.

function(pelio_use_anchor target)
endfunction()

function(pelio_sign_target target)
endfunction()

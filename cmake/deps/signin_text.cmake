# The service client's text rules (links, file names, people search) ask Unicode
# properties of a character: ICU.
find_package(ICU 72 REQUIRED COMPONENTS uc)
qv_link(qv_engine_signin ICU::uc)

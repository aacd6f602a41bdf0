# R's compiler settings for the sanitized build of the package (make asan).
CXX20 = g++ -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer

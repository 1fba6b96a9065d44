# Makes the files the MQTT tests' brokers and clients use, in DIR, with the build
# machine's openssl and mosquitto_passwd (run as a CTest fixture before the tests, so
# the Windows tests under wine64 get the same files):
#   ca.pem               the test CA, which the brokers trust and the clients verify with
#   server.pem/.key      the broker's certificate: 127.0.0.1 and localhost in subjectAltName
#   elsewhere.pem/.key   a broker certificate of the test CA for another host only
#   client.pem/.key      a client certificate of the test CA
#   other-ca.pem         a second CA that nobody trusts
#   other-client.pem/.key a client certificate of that CA
#   passwd               the brokers' password file: vehicle7 / the password in PASSWORD
# Usage: cmake -DDIR=... -DOPENSSL=... -DMOSQUITTO_PASSWD=... -DPASSWORD=... -P mqtt_test_files.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${DIR})
file(MAKE_DIRECTORY ${DIR})
# The clients' keys are secrets: their folder is written by its owner only, whatever
# the umask.
file(CHMOD ${DIR} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${DIR} RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${rc}):\n${out}")
  endif()
endfunction()

# P-256 keys: quick to make, and TLS 1.3 and 1.2 both take them.
set(newkey -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)

function(make_ca name cn)
  run(${OPENSSL} req -x509 ${newkey} -keyout ${name}.key -out ${name}.pem -days 3650 -subj "/CN=${cn}"
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign")
endfunction()

# make_cert(name ca cn extensions...)
function(make_cert name ca cn)
  string(REPLACE ";" "\n" extensions "${ARGN}")
  file(WRITE ${DIR}/${name}.ext "basicConstraints=CA:FALSE\n${extensions}\n")
  run(${OPENSSL} req -new ${newkey} -keyout ${name}.key -out ${name}.csr -subj "/CN=${cn}")
  run(${OPENSSL} x509 -req -in ${name}.csr -CA ${ca}.pem -CAkey ${ca}.key -CAcreateserial
      -out ${name}.pem -days 3650 -extfile ${name}.ext)
endfunction()

make_ca(ca "QUARNEL test CA")
make_ca(other-ca "Someone else's CA")
make_cert(server ca "localhost" "subjectAltName=IP:127.0.0.1,DNS:localhost" "extendedKeyUsage=serverAuth")
make_cert(elsewhere ca "broker.elsewhere.example" "subjectAltName=DNS:broker.elsewhere.example"
          "extendedKeyUsage=serverAuth")
make_cert(client ca "vehicle7" "extendedKeyUsage=clientAuth")
make_cert(other-client other-ca "vehicle7" "extendedKeyUsage=clientAuth")

file(WRITE ${DIR}/passwd "")
run(${MOSQUITTO_PASSWD} -b passwd vehicle7 ${PASSWORD})
# The broker reads it whatever the umask made of it, but warns of a world-readable one.
file(CHMOD ${DIR}/passwd PERMISSIONS OWNER_READ OWNER_WRITE)

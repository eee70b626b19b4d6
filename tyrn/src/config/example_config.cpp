/*
 * Holds a complete sample configuration in YAML, with explanations in Russian, as one constant
 * text. ConfigError::message in config.cpp puts it at the end of the old-format error, so a user
 * whose file is outdated sees a current one beside the complaint. Its top-level keys are the ones
 * read_config looks up, with control_address shown only as a comment. The compiler does not
 * compare the two, so a key that is added, renamed or given other values there has to be changed
 * here by hand.
 */
#include "tyrn/config/example_config.hpp"

namespace tyrn::config {

// The raw string ends at the first closing parenthesis followed by yaml and a quote, so the sample
// must not contain that sequence; other quotes, backslashes and parentheses need no escape. The
// indentation is part of the YAML structure and is printed as it stands. The view points into a
// literal, so it stays valid for the whole run. In the arena section, 65 KB is 66560 bytes, and
// 3150 such buffers take 209664000 bytes; if total_size were enabled beside chunks_count,
// read_arena_builder would still use the count.
const std::string_view EXAMPLE_CONFIG = R"yaml(---
# Пример конфигурационного файла пулера tyrn.
# Все значения ниже приведены для примера; пароли - заглушки, замените их своими.

# Адрес, на котором пулер принимает подключения клиентов.
# Полная форма: отображение с одним ключом, Tcp (IP-адрес и порт) или Uds (путь к сокету).
listening_address:
  Tcp: "0.0.0.0:8080"
  # Tcp: "my-pooler-host.example:8080"
  # Uds: "/path/to/socket"
# Существует и краткая форма: просто строка "хост:порт", она означает TCP.
# listening_address: "0.0.0.0:8080"

# Необязательный адрес для управляющих команд (tyrn-ctrl).
# По умолчанию 127.0.0.1:1512. Изменение требует перезапуска.
# control_address: "127.0.0.1:1512"

# Уровень журналирования.
# Простая форма - один уровень для всех модулей:
# log_level: Error   # только ошибки
# log_level: Warn    # ошибки и предупреждения
# log_level: Info    # ещё и информационные сообщения (по умолчанию)
# log_level: Debug   # ещё и отладочные сообщения
# log_level: Trace   # всё, включая трассировку
# log_level: Off     # журнал выключен
#
# Гибкая форма (предпочтительная): уровень по умолчанию и уровни отдельных модулей.
log_level:
  # Уровень для всех модулей, не названных ниже.
  default: Info
  # Необязательно: уровень собственных модулей пулера (tyrn, stats, servers_pool, relay).
  tyrn: Info
  # Уровни отдельных модулей: путь модуля и его уровень.
  async_fixed_arena: Warn
  metrics_collector::helper: Off

# Куда писать журнал: stderr (по умолчанию), stdout или файл.
log_output: stderr
# log_output: stdout
# Файл задаётся тегом !file; он создаётся или очищается при запуске.
# log_output: !file "/tmp/tyrn.log"

# Добавлять ли к каждому сообщению метку времени. По умолчанию true.
log_timestamps: true

# Раскраска журнала:
# auto - цвет в стандартном выводе и стандартном потоке ошибок, без цвета в файле (по умолчанию);
log_colouring: auto
# off - никогда не раскрашивать;
# log_colouring: off
# on - раскрашивать всегда, даже в файле.
# log_colouring: on

# Политика повторных подключений к серверам баз данных.
# Всё это можно менять без перезапуска. Ключ необязателен; без него
# min_wait 1 sec, max_wait 20 sec, max_wait_at 5. Если ключ задан, нужны все три значения.
servers_retry_back_off:
  # Самое короткое ожидание между двумя попытками.
  min_wait: "5 sec"
  # Самое долгое ожидание между двумя попытками.
  max_wait: "15 sec"
  # Номер попытки, к которой ожидание достигает max_wait.
  max_wait_at: 30

# Сервер или кластер, к которому подключается пулер. Можно менять без перезапуска.
server:
  # Один сервер:
  address:
    Tcp: "127.0.0.1:1234"
    # Tcp: "localhost:1234"
    # Tcp: "my-database-host.example:5432"
    # Unix: "/path/to/dbsockets/.s.PGSQL.5432"

  # Соединение с сервером, простаивающее дольше этого времени, закрывается,
  # пока остаётся минимальное число соединений. По умолчанию 1 минута.
  inactive_timeout: "1 min"
  # Примерное наибольшее время жизни соединения с сервером. По умолчанию 10 минут.
  lifetime: "15 min"
  # Как часто проверять соединение, которое не обслуживает клиента.
  # По умолчанию одна секунда.
  heart_beat_interval: "1 sec"
  # Предельное время разрешения имён хостов. По умолчанию пять секунд.
  host_resolution_timeout: "5 sec"

  # Необязательно: TLS для соединений с серверами баз данных.
  tls_client:
    # Наименьшая версия протокола: TLSv10, TLSv11 или TLSv12.
    # По умолчанию - наименьшая, которую допускает установленный OpenSSL.
    min_protocol_version: TLSv12
    # Наибольшая версия протокола. По умолчанию - наибольшая, которую поддерживает
    # установленный OpenSSL (включая TLS 1.3).
    max_protocol_version: TLSv12
    # Имя сервера для SNI и проверки сертификата вместо имени из адреса сервера.
    domain_override: "my-database-host.example"
    # Если true, сервер без TLS не принимается. По умолчанию false.
    only_tls: false
    # Собственный сертификат пулера (клиентский сертификат) с закрытым ключом.
    # Архив PKCS #12 в кодировке DER: сертификат, его закрытый ключ и промежуточные
    # сертификаты, от листового к корневому; password расшифровывает архив.
    # Архив можно собрать из файлов PEM командой OpenSSL pkcs12, например:
    #   openssl pkcs12 -export -out /etc/tyrn/cert.p12 \
    #     -inkey /etc/tyrn/cert-key.pem -in /etc/tyrn/cert.pem \
    #     -certfile /etc/tyrn/intermediate.pem
    DER:
      path: "/etc/tyrn/cert.p12"
      password: "example-archive-password"
    # Другой вариант - сертификаты и ключ PKCS #8 в файлах PEM:
    # PEM:
    #   cert_path: "/etc/tyrn/cert.pem"
    #   key_path: "/etc/tyrn/cert-key.pem"
    # Дополнительные доверенные корневые сертификаты.
    # По умолчанию - только системные корневые сертификаты.
    root_certificates:
      - PEM: "server.crt"
      - DER: "server.der"
    # Если true, системные корневые сертификаты не загружаются. По умолчанию false.
    disable_built_in_roots: false
    # ОПАСНО: не проверять сертификат сервера вовсе. По умолчанию false.
    danger_accept_invalid_certs: false
    # ОПАСНО: не проверять имя хоста в сертификате сервера. По умолчанию false.
    danger_accept_invalid_hostnames: false
    # Передавать ли имя сервера (SNI). По умолчанию true.
    use_sni: true

  # Пары пользователь и база данных, для которых пулер держит соединения.
  connections:
    - username: "database_user1"
      # Пароль для входа на сервер базы данных.
      password: "example-server-password-1"
      # Необязательно: имя базы данных; по умолчанию совпадает с именем пользователя.
      database: "utilities"
      # Число соединений с сервером: при запуске, не меньше и не больше.
      backends:
        initial: 1
        min: 1
        max: 3
      # Необязательно: как клиенты этой пары входят в пулер.
      # Метод: trust, md5 или scram-sha-256. Без client_auth клиенты входят
      # с паролем соединения, если он задан.
      client_auth:
        method: "scram-sha-256"
        password: "example-client-password"
      # Необязательно: дополнительные параметры, передаваемые базе данных.
      options:
        option_name: "option_value"
      # Необязательно: свои настройки TLS для этого соединения. Они заменяют
      # глобальные настройки целиком; не указанная настройка принимает значение
      # по умолчанию, а не глобальное.
      tls_client:
        min_protocol_version:
        max_protocol_version:
        DER:
          path: "/etc/tyrn/cert.p12"
          password: "example-archive-password"
        root_certificates:
          - PEM: "server.crt"
          - DER: "server.der"
        disable_built_in_roots: false
        danger_accept_invalid_certs: false
        danger_accept_invalid_hostnames: false
        use_sni: true
    - username: velk
      password: "example-server-password-2"
      # database: velk
      backends:
        initial: 2
        min: 2
        max: 5

# Необязательно: память под буферы клиентских сессий. Изменение требует перезапуска.
arena:
  # Размер одного буфера.
  chunk_size: "65 KB"
  # Число буферов.
  chunks_count: 3150
  # Или общий объём вместо числа буферов:
  # total_size: "3.1 GB"
  # Допустимые единицы: B, KB, MB и GB (степени 1024).

# Режим ретрансляции. Можно менять без перезапуска.
relay_mode: Smart          # по умолчанию
# relay_mode: Session
# relay_mode: LoadBalancer # запросы только на чтение уходят на реплики

# Адрес сокета Unix внешнего сборщика метрик; @ в начале выбирает абстрактное
# пространство имён. Можно менять без перезапуска, но выключить - только с перезапуском.
collector_address: "@/path/to/metrics-collector"

# Наибольшее время ожидания клиентом свободного соединения с сервером.
# По умолчанию пять минут.
client_wait_limit: "1 min 30 sec"

# Принимать ли клиентов, пока ни один сервер не подключён. По умолчанию false.
accept_clients_no_backends: false

# Число рабочих потоков. По умолчанию - число логических процессоров.
worker_threads: 16

# Необязательно: TLS для подключений клиентов.
tls:
  min_protocol_version: TLSv12
  max_protocol_version: TLSv12
  # Если true, клиент, не запросивший TLS, получает ошибку и отключается.
  only_tls: false
  # Сертификат пулера и его закрытый ключ PKCS #8 в файлах PEM.
  PEM:
    cert_path: "/etc/tyrn/server.crt"
    key_path: "/etc/tyrn/server.key"
  # Или архив PKCS #12 в кодировке DER:
  # DER:
  #   path: "/etc/tyrn/cert.p12"
  #   password: "example-archive-password"
)yaml";

}  // namespace tyrn::config

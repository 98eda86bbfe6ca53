const el = document.getElementById('app');
const log = (t) => { el.textContent += ' | ' + t; };
el.textContent = '你好 Quellet stand-in; storage=' + localStorage.getItem('k');
localStorage.setItem('k', String(Date.now()));
if (window.qt && window.QWebChannel) {
  new QWebChannel(qt.webChannelTransport, ch => {
    const b = ch.objects.bridge;
    b.reply.connect((id, ok, json) => log(`reply ${id} ${ok} ${json}`));
    b.event.connect((name, json) => log(`event ${name} ${json}`));
    b.invoke('get_app_version', '{}', 1);
    b.invoke('plugin:window|inner_size', '{}', 2);
    b.invoke('plugin:fs|read_file', '{"path":"/etc/passwd"}', 3);
    b.invoke('list_sessions', '{}', 4);
    setTimeout(() => {
      const w = window.open('https://example.org/');
      log('window.open gave ' + (w === null ? 'null' : 'a window'));
      location.href = 'https://example.org/';
    }, 1000);
  });
} else { log('no channel'); }

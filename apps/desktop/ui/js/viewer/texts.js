// The viewer page's texts: the shared translation module's text when it has
// the key, else the viewer's Turkish base text; placeholders in braces.
(function (root, factory) {
  const api = factory(root);
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.viewerTexts = api;
})(typeof self !== 'undefined' ? self : this, function (root) {
  'use strict';

  const BASE = Object.freeze({
    'viewer.close': 'Kapat',
    'viewer.disconnect': 'Baglantiyi kes',
    'viewer.qualityMode': 'Kalite modu',
    'viewer.qualityMax': 'En iyi kalite',
    'viewer.qualityBalanced': 'Dengeli',
    'viewer.qualityMin': 'En dusuk gecikme',
    'viewer.accurateColorsOn': 'Dogru renkler acik',
    'viewer.accurateColorsOff': 'Dogru renkler kapali',
    'viewer.hostCursorOn': 'Uzak imlec gosteriliyor',
    'viewer.hostCursorOff': 'Yerel imlec gosteriliyor',
    'viewer.lowLatencyOn': 'Dusuk gecikme acik',
    'viewer.lowLatencyOff': 'Dusuk gecikme kapali',
    'viewer.fitToHost': 'Pencereyi ekrana sigdir',
    'viewer.audioOn': 'Ses acik',
    'viewer.audioOff': 'Ses kapali',
    'viewer.audioMutedShort': 'kapali',
    'viewer.pinToolbar': 'Arac cubugunu sabitle',
    'viewer.unpinToolbar': 'Arac cubugunu serbest birak',
    'viewer.fullscreen': 'Tam ekran',
    'viewer.connecting': 'Baglaniyor...',
    'viewer.awaitingApproval': 'Karsi tarafin onayi bekleniyor...',
    'viewer.autoAccepted': 'Baglanti otomatik kabul edildi',
    'viewer.requestSent': 'Baglanti istegi gonderildi',
    'viewer.waitingTitle': 'Goruntu bekleniyor',
    'viewer.waitingDesc': 'Uzak ekranin ilk karesi geliyor...',
    'viewer.errorTitle': 'Baglanti hatasi',
    'viewer.codecAuto': 'Otomatik',
    'viewer.codecSwitching': 'Kodek degistiriliyor...',
    'viewer.codecDropped': '{dropped} kullanilamiyor, {active} ile devam ediliyor',
    'viewer.groupNotice.title': 'Yayin ayarlari',
    'viewer.groupNotice.merged': 'Bu ekran baska bir izleyiciyle ortak yayinlaniyor.',
    'viewer.groupNotice.overCap': 'Sunucunun yayin siniri asildi.',
    'viewer.groupNotice.fps': 'Istenen {req} FPS yerine {app} FPS uygulaniyor.',
    'viewer.groupNotice.qualityMode': 'Istenen {req} yerine {app} uygulaniyor.',
    'viewer.groupNotice.restored': 'Yayin istenen ayarlara dondu.',
    'viewer.fpsAdapted.lowered': 'Ag yavas: kare hizi {fps} FPS\'e dusuruldu.',
    'viewer.fpsAdapted.restored': 'Kare hizi {fps} FPS\'e geri dondu.',
    'viewer.disconnect.normal.title': 'Baglanti kapandi',
    'viewer.disconnect.normal.desc': 'Uzak cihazla baglanti sona erdi.',
    'viewer.disconnect.host.title': 'Uzak cihaz baglantiyi kesti',
    'viewer.disconnect.host.desc': 'Ekran paylasimi karsi taraftan sonlandirildi.',
    'viewer.hostSleep.title': 'Uzak cihaz uyku kipinde',
    'viewer.hostSleep.desc': 'Uzak cihaz uyandiginda yeniden baglanabilirsiniz.',
    'viewer.error.webcodecs.title': 'Video cozucu yok',
    'viewer.error.webcodecs.desc': 'Bu pencere video cozemiyor.',
    'viewer.error.signaling.title': 'Sunucuya bagli degil',
    'viewer.error.signaling.desc': 'Baglanti sunucusuna ulasilamiyor. Internet baglantinizi denetleyin.',
    'viewer.error.channel.title': 'Baglanti kanali acilamadi',
    'viewer.error.channel.desc': 'Uzak cihazla kanal kurulamadi. Yeniden deneyin.',
    'viewer.error.noResponse.title': 'Yanit yok',
    'viewer.error.noResponse.desc': 'Uzak cihaz istege yanit vermedi.',
    'viewer.error.connectionTimeout.title': 'Zaman asimi',
    'viewer.error.connectionTimeout.desc': 'Baglanti zamaninda kurulamadi.',
    'viewer.error.rejected.title': 'Baglanti reddedildi',
    'viewer.error.rejected.desc': 'Uzak cihaz baglantiyi kabul etmedi.',
    'viewer.error.hostOutdated.title': 'Uzak cihaz guncel degil',
    'viewer.error.hostOutdated.desc': 'Uzak cihazdaki uygulamanin guncellenmesi gerekiyor.',
    'viewer.error.maxConnections.title': 'Baglanti siniri dolu',
    'viewer.error.maxConnections.desc': 'Uzak cihaz daha fazla baglanti kabul etmiyor.',
    'viewer.error.deviceOffline.title': 'Cihaz cevrimdisi',
    'viewer.error.deviceOffline.desc': 'Uzak cihaz su an cevrimici degil.',
    'viewer.error.generic.title': 'Baglanti kurulamadi',
    'viewer.error.generic.desc': 'Beklenmeyen bir hata olustu.',
    'viewer.error.generic.descCode': 'Beklenmeyen bir hata olustu ({code}).',
  });

  function fill(s, params) {
    if (!params) return s;
    return s.replace(/\{(\w+)\}/g, (m, k) => (Object.prototype.hasOwnProperty.call(params, k) ? String(params[k]) : m));
  }

  function t(key, params) {
    const shared = root && root.TalvenorI18n;
    if (shared && typeof shared.t === 'function') {
      const s = shared.t(key, params);
      if (s !== key) return s;
    }
    return fill(Object.prototype.hasOwnProperty.call(BASE, key) ? BASE[key] : String(key), params);
  }

  function setLanguage(lang) {
    const shared = root && root.TalvenorI18n;
    if (shared && typeof shared.setLanguage === 'function') shared.setLanguage(lang);
  }

  return Object.freeze({ t, setLanguage, BASE });
});
